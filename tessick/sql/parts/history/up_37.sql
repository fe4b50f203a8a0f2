-- Record ids are 64-bit: the parameter readers take a bigint.
drop function if exists dbo.get_ps(integer);
drop function if exists dbo.get_uaps(integer);
-- include: 10_tables.sql from "-- The parameters of a record as" to "create or replace procedure dbo.pi_replacementstring"
