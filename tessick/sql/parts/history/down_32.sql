-- Version 32 stores no software passports.
drop procedure dbo.pi_sw_passport;
drop procedure dbo.pd_sw_passport;
drop procedure dbo.pi_swp_signature;
drop table dbo.swpsignature;
drop table dbo.swpassport;
