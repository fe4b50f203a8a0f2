-- Version 29 does not measure the database.
drop procedure dbo.GetXEUtilization;
