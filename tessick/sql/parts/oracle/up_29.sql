-- GETXEUTILIZATION: how full the database is against the size cap, in whole
-- percent (the settings' edition came later).
create or replace procedure dbo.GetXEUtilization(out express boolean, out percent integer)
language plpgsql as $$
begin
    express := false;
    percent := least(floor(pg_database_size(current_database()) * 100 / 10737418240), 2147483647)::integer;
end
$$;
