-- The schema's version, as the installer reads it.
create table if not exists dbo.config_value (
    name varchar(64) not null primary key,
    value varchar(256) null
);
GO
-- What the server's role may do: read and write every table, run every
-- store procedure and function, take the next number of every sequence.
grant usage on schema dbo to "VT7SERVER";
grant select, insert, update, delete on all tables in schema dbo to "VT7SERVER";
grant usage, select, update on all sequences in schema dbo to "VT7SERVER";
grant execute on all routines in schema dbo to "VT7SERVER";
-- Beyond the tables: the server's backup runs pg_dump as the server's own
-- login, which must read every table of the database, the provider's
-- catalogue tables included.
grant pg_read_all_data to "VT7SERVER";
GO
insert into dbo.config_value (name, value) values ('SCHEMA_VERSION', '@VERSION@')
    on conflict (name) do update set value = excluded.value;
