-- The management server's schema, version @VERSION@, over the provider's
-- compatibility schema. It may run again over a database of the same version;
-- over any other version it stops here, before anything changes.
do $$
declare
    stored text;
begin
    if to_regclass('dbo.config_value') is not null then
        execute 'select value from dbo.config_value where name = ''SCHEMA_VERSION''' into stored;
        if stored is not null and stored <> '@VERSION@' then
            raise exception 'The database holds schema version %; this script installs version @VERSION@', stored
                using errcode = '55000';
        end if;
    end if;
end
$$;
GO
-- tail
create table t (x int);
GO
go  
select 1
