-- What an administrator prepares in the instance before the schema of
-- version 30 is installed or reached: the server's role, and its right to
-- read the database's size, which GETXEUTILIZATION measures whatever the
-- database's connect rights are. It may run again.
do $$
begin
    if not exists (select 1 from pg_roles where rolname = 'VT7SERVER') then
        create role "VT7SERVER";
    end if;
end
$$;
/
grant pg_read_all_stats to "VT7SERVER";
/
