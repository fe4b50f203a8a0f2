-- The update of the management server's schema from version @FROM@ to
-- @TO@. It runs over version @FROM@ (or again over @TO@); over any other
-- stored version it stops here, before anything changes.
do $$
declare
    stored text;
begin
    if to_regclass('dbo.config_value') is null then
        raise exception 'The database holds no schema version; this script updates version @FROM@'
            using errcode = '55000';
    end if;
    execute 'select value from dbo.config_value where name = ''SCHEMA_VERSION''' into stored;
    if stored is distinct from '@FROM@' and stored is distinct from '@TO@' then
        raise exception 'The database holds schema version %; this script updates version @FROM@ to @TO@',
            coalesce(stored, 'none') using errcode = '55000';
    end if;
end
$$;
