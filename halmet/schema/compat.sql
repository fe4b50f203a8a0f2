-- The compatibility schema: what SQL Server has built in, for the system's
-- statements run through the provider's dialect. PostgreSQL text, installed
-- by the provider into every database it creates; installing it again is
-- harmless (create or replace, if not exists).

-- Two installs into one database at once would collide on the catalogue.
select pg_advisory_xact_lock(hashtext('velix.compat_schema'));

create schema if not exists sys;
create schema if not exists dbo;
grant usage on schema sys, dbo to public;

-- isnull(a, b): the first when it is not NULL.
create or replace function sys.isnull(anycompatible, anycompatible) returns anycompatible
    language sql immutable parallel safe as 'select coalesce($1, $2)';
