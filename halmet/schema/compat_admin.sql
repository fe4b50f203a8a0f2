-- What the administration tools read besides the compatibility schema's own
-- needs, installed after it. PostgreSQL text.

-- Every login may read the server's catalogue of logins, users and
-- databases, as on SQL Server: the tools ask from the caller's own login
-- whether it is a sysadmin, and which user it has in the database. The rows
-- carry names and flags only; passwords stay in the server's own catalogue.
do $grants$
declare
    v text;
begin
    foreach v in array array['syslogins', 'server_principals', 'sysusers', 'sysmembers', 'databases',
                             'sysdatabases'] loop
        execute format('grant select on sys.%I, dbo.%I to public', v, v);
    end loop;
end
$grants$;
