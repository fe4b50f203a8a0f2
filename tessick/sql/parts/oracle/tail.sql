-- The schema's version table, then what the server's role may do in the
-- owner's schema: read and write every table, run every store procedure and
-- function, take the next number of every sequence.
do $$
declare
    owner text := quote_ident(current_user);
begin
    -- The schema's version, as the installer reads it.
    execute format('create table if not exists %s.config_value (name varchar(64) not null primary key, '
                   'value varchar(256) null)', owner);
    execute format('grant usage on schema %s to "VT7SERVER"', owner);
    execute format('grant select, insert, update, delete on all tables in schema %s to "VT7SERVER"', owner);
    execute format('grant usage, select, update on all sequences in schema %s to "VT7SERVER"', owner);
    execute format('grant execute on all routines in schema %s to "VT7SERVER"', owner);
    execute format('insert into %s.config_value (name, value) values (''SCHEMA_VERSION'', ''@VERSION@'') '
                   'on conflict (name) do update set value = excluded.value', owner);
end
$$;
