-- The compatibility schema: what SQL Server has built in, for the system's
-- statements run through the provider's dialect. PostgreSQL text, installed
-- by the provider into every database it creates; installing it again is
-- harmless (create or replace, if not exists), and the whole text runs as one
-- transaction.
--
-- Names. Everything lives in the schemas sys and dbo, which PostgreSQL does
-- not have. Each function and view is in sys; the catalogue views and the
-- sp_* procedures are in dbo too, because the administration statements name
-- them under either prefix ("master." is dropped by the dialect). The
-- database's search_path is dbo, sys, public, so that unqualified names
-- resolve as on SQL Server: a new table goes to dbo, sp_who and syslogins are
-- found without a prefix.
--
-- Logins. A SQL Server login is a role; which kind it is says the role's
-- comment (cluster-wide, like the role):
--   'velix.login=sql'            a SQL login (enabled: LOGIN, disabled: NOLOGIN)
--   'velix.login=windows_user'   a Windows login
--   'velix.login=windows_group'  a Windows group (NOLOGIN); its members are
--                                the roles granted it
--   'velix.server_role'          a fixed server role such as "sysadmin"
-- A role without a comment that can log in (the cluster's superuser, roles
-- made by hand) counts as a SQL login. sysadmin is a superuser or a member of
-- the role "sysadmin". A login's sid is its role's oid as four bytes.
--
-- Database users and roles are per database, as on SQL Server: the tables
-- sys.database_users (a user name and its login role) and
-- sys.database_roles (a database role, which is a NOLOGIN role of the
-- cluster). sp_adduser grants the login CONNECT on the database; CONNECT is
-- revoked from PUBLIC when the schema first goes into a database made for it.
--
-- Every procedure that builds a statement quotes names with %I and values
-- with %L, so that no name or password can change what runs. None is
-- SECURITY DEFINER: each runs with the rights of its caller.

-- Installing again says "already exists" for each object: not news.
set local client_min_messages = warning;
-- Two installs into one database at once would collide on the catalogue.
select pg_advisory_xact_lock(hashtext('velix.compat_schema'));

create schema if not exists sys;
create schema if not exists dbo;
grant usage on schema sys, dbo to public;

-- Where the schema was installed: a database copied from one that has it
-- (a template) still names the original.
create table if not exists sys.installed_in (database_name name primary key);

do $install$
declare
    made boolean;
begin
    -- A database made for the system: its users reach it only through
    -- sp_adduser. The maintenance database and templates stay open, as
    -- SQL Server's master is.
    made := not exists (select 1 from sys.installed_in where database_name = current_database())
        and current_database() <> 'postgres'
        and not (select datistemplate from pg_database where datname = current_database());
    if made then
        execute format('revoke connect on database %I from public', current_database());
    end if;
    delete from sys.installed_in;
    insert into sys.installed_in values (current_database());
    execute format('alter database %I set search_path = dbo, sys, public', current_database());
end
$install$;
-- The installing session resolves the names as later ones will.
set search_path = dbo, sys, public;

-- ---------------------------------------------------------------------------
-- Functions and operators

-- isnull(a, b): a unless it is NULL.
create or replace function sys.isnull(anycompatible, anycompatible) returns anycompatible
    language sql immutable parallel safe as 'select coalesce($1, $2)';

-- '+' on text joins; NULL on either side gives NULL (strict). Numbers keep
-- their own '+': with a number on one side an untyped literal is read as a
-- number, and with two untyped literals PostgreSQL prefers the string
-- category, as SQL Server joins two string literals.
create or replace function sys.text_plus(text, text) returns text
    language sql immutable strict parallel safe as 'select $1 || $2';
do $op$
begin
    if not exists (select 1 from pg_operator o join pg_namespace n on n.oid = o.oprnamespace
                   where n.nspname = 'sys' and o.oprname = '+'
                     and o.oprleft = 'text'::regtype and o.oprright = 'text'::regtype) then
        create operator sys.+ (leftarg = text, rightarg = text, function = sys.text_plus);
    end if;
end
$op$;

-- The current time in UTC, fixed for the statement as SQL Server's is.
create or replace function sys.sysutcdatetime() returns timestamp
    language sql stable parallel safe as $$select statement_timestamp() at time zone 'utc'$$;
create or replace function sys.getutcdate() returns timestamp
    language sql stable parallel safe as $$select statement_timestamp() at time zone 'utc'$$;
create or replace function sys.getdate() returns timestamp
    language sql stable parallel safe as $$select localtimestamp$$;

-- A datepart as SQL Server writes it, with its abbreviations, in one form.
create or replace function sys.datepart_name(part text) returns text
    language plpgsql immutable strict parallel safe as $$
begin
    case lower(btrim(part))
        when 'year', 'yy', 'yyyy' then return 'year';
        when 'quarter', 'qq', 'q' then return 'quarter';
        when 'month', 'mm', 'm' then return 'month';
        when 'dayofyear', 'dy', 'y', 'day', 'dd', 'd', 'weekday', 'dw', 'w' then return 'day';
        when 'week', 'wk', 'ww' then return 'week';
        when 'hour', 'hh' then return 'hour';
        when 'minute', 'mi', 'n' then return 'minute';
        when 'second', 'ss', 's' then return 'second';
        when 'millisecond', 'ms' then return 'millisecond';
        when 'microsecond', 'mcs' then return 'microsecond';
        when 'nanosecond', 'ns' then return 'nanosecond';
        else raise exception 'Invalid parameter 1 specified for datediff or dateadd: "%"', part
                 using errcode = '22023';
    end case;
end
$$;

-- dateadd(part, n, d): d moved by n parts; months and years keep the day
-- where the target month has it and take its last day otherwise.
create or replace function sys.dateadd(part text, n bigint, d timestamp) returns timestamp
    language plpgsql immutable parallel safe as $$
begin
    if n is null or d is null then
        return null;
    end if;
    case sys.datepart_name(part)
        when 'year' then return d + make_interval(years => n::int);
        when 'quarter' then return d + make_interval(months => (n * 3)::int);
        when 'month' then return d + make_interval(months => n::int);
        when 'week' then return d + make_interval(weeks => n::int);
        when 'day' then return d + make_interval(days => n::int);
        when 'hour' then return d + n * interval '1 hour';
        when 'minute' then return d + n * interval '1 minute';
        when 'second' then return d + n * interval '1 second';
        when 'millisecond' then return d + n * interval '1 millisecond';
        when 'microsecond' then return d + n * interval '1 microsecond';
        else return d + (n / 1000) * interval '1 microsecond';
    end case;
end
$$;
create or replace function sys.dateadd(part text, n bigint, d timestamptz) returns timestamptz
    language sql stable parallel safe as
    $$select sys.dateadd(part, n, d::timestamp)::timestamptz$$;

-- datediff(part, a, b): how many part boundaries lie between a and b, as
-- SQL Server counts them: from 11:59:30 to 12:00:00 is one hour, from 12:00:00
-- to 12:59:59 none. Weeks begin on Sunday.
create or replace function sys.datediff(part text, a timestamp, b timestamp) returns int
    language plpgsql immutable parallel safe as $$
declare
    p text;
begin
    if a is null or b is null then
        return null;
    end if;
    p := sys.datepart_name(part);
    case p
        when 'year' then
            return extract(year from b)::int - extract(year from a)::int;
        when 'quarter' then
            return (extract(year from b)::int * 4 + extract(quarter from b)::int)
                 - (extract(year from a)::int * 4 + extract(quarter from a)::int);
        when 'month' then
            return (extract(year from b)::int * 12 + extract(month from b)::int)
                 - (extract(year from a)::int * 12 + extract(month from a)::int);
        when 'day' then
            return b::date - a::date;
        when 'week' then
            -- Sundays: the day count of each date's preceding Sunday.
            return ((b::date - extract(dow from b)::int) - (a::date - extract(dow from a)::int)) / 7;
        when 'hour' then
            return ((extract(epoch from date_trunc('hour', b)) - extract(epoch from date_trunc('hour', a))) / 3600)::int;
        when 'minute' then
            return ((extract(epoch from date_trunc('minute', b)) - extract(epoch from date_trunc('minute', a))) / 60)::int;
        when 'second' then
            return (extract(epoch from date_trunc('second', b)) - extract(epoch from date_trunc('second', a)))::int;
        when 'millisecond' then
            return ((extract(epoch from date_trunc('milliseconds', b)) -
                     extract(epoch from date_trunc('milliseconds', a))) * 1000)::int;
        when 'microsecond' then
            return ((extract(epoch from b) - extract(epoch from a)) * 1000000)::int;
        else
            return ((extract(epoch from b) - extract(epoch from a)) * 1000000000)::int;
    end case;
end
$$;
create or replace function sys.datediff(part text, a timestamptz, b timestamptz) returns int
    language sql stable parallel safe as
    $$select sys.datediff(part, a::timestamp, b::timestamp)$$;

-- The last identity value of a table (the seed before the first insert), or
-- NULL for a table without one.
create or replace function sys.ident_current(table_name text) returns numeric
    language plpgsql stable as $$
declare
    seq oid;
    start bigint;
begin
    select s.seqrelid, s.seqstart into seq, start
      from pg_depend d join pg_sequence s on s.seqrelid = d.objid
     where d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass
       and d.refobjid = to_regclass(table_name) and d.deptype in ('a', 'i')
     order by d.refobjsubid limit 1;
    if seq is null then
        return null;
    end if;
    return coalesce(pg_sequence_last_value(seq::regclass), start);
end
$$;

-- serverproperty: the product version is SQL Server's unless the role's
-- setting velix.product_version says otherwise
-- (alter role x set velix.product_version = '9.00.1399.06').
create or replace function sys.serverproperty(property text) returns text
    language plpgsql stable parallel safe as $$
declare
    version text := coalesce(nullif(current_setting('velix.product_version', true), ''), '15.0.2000.5');
begin
    case lower(property)
        when 'productversion' then return version;
        when 'productmajorversion' then return split_part(version, '.', 1);
        when 'productminorversion' then return split_part(version, '.', 2);
        when 'productlevel' then return 'RTM';
        when 'edition' then return 'Developer Edition (64-bit)';
        when 'engineedition' then return '3';
        when 'collation' then return 'Cyrillic_General_CI_AS';
        when 'servername', 'machinename' then return coalesce(nullif(current_setting('cluster_name', true), ''), 'localhost');
        else return null;
    end case;
end
$$;

-- A role's sid: its oid as four bytes, big-endian.
create or replace function sys.role_sid(role_oid oid) returns bytea
    language sql immutable strict parallel safe as $$select decode(lpad(to_hex(role_oid::bigint), 8, '0'), 'hex')$$;

-- The name of the session's login, or of the login with the given sid.
create or replace function sys.suser_sname() returns text
    language sql stable parallel safe as 'select session_user::text';
create or replace function sys.suser_sname(sid bytea) returns text
    language sql stable parallel safe as 'select rolname::text from pg_roles where sys.role_sid(oid) = sid';
create or replace function sys.suser_name() returns text
    language sql stable parallel safe as 'select session_user::text';

-- Compares without regard to case, as SQL Server's Cyrillic_General_CI_AS
-- does. Nondeterministic: PostgreSQL refuses LIKE under it, so it stays off
-- columns that LIKE reads.
create collation if not exists dbo.cyrillic_general_ci_as (provider = icu, locale = 'ru-u-ks-level2', deterministic = false);

-- ---------------------------------------------------------------------------
-- Logins, users and roles

-- The login kind of a role: 'sql', 'windows_user', 'windows_group', or NULL
-- for a role that is no login.
create or replace function sys.login_kind(role_oid oid) returns text
    language sql stable parallel safe as $$
    select case
             when d.description like 'velix.login=%' then substr(d.description, 13)
             when d.description is null and r.rolcanlogin then 'sql'
           end
      from pg_roles r left join pg_shdescription d
        on d.objoid = r.oid and d.classoid = 'pg_authid'::regclass
     where r.oid = role_oid
$$;

create or replace function sys.is_server_role(role_oid oid) returns boolean
    language sql stable parallel safe as $$
    select exists (select 1 from pg_shdescription d where d.objoid = role_oid
                      and d.classoid = 'pg_authid'::regclass and d.description = 'velix.server_role')
$$;

-- 1 when the role is directly a member of the named server role (sysadmin
-- also for a superuser), else 0.
create or replace function sys.server_role_flag(role_oid oid, server_role text) returns int
    language sql stable parallel safe as $$
    select case when (server_role = 'sysadmin' and (select rolsuper from pg_roles where oid = role_oid))
                  or exists (select 1 from pg_auth_members m join pg_roles s on s.oid = m.roleid
                              where m.member = role_oid and s.rolname = server_role)
                then 1 else 0 end
$$;

create or replace view sys.syslogins as
select sys.role_sid(r.oid) as sid,
       case when r.rolcanlogin then 9 else 10 end as status,
       now()::timestamp as createdate,
       now()::timestamp as updatedate,
       r.rolname::text as name,
       'master'::text as dbname,
       'us_english'::text as language,
       case when k.kind = 'windows_group' or r.rolcanlogin then 0 else 1 end as denylogin,
       case when k.kind = 'windows_group' or r.rolcanlogin then 1 else 0 end as hasaccess,
       case when k.kind in ('windows_user', 'windows_group') then 1 else 0 end as isntname,
       case when k.kind = 'windows_group' then 1 else 0 end as isntgroup,
       case when k.kind = 'windows_user' then 1 else 0 end as isntuser,
       sys.server_role_flag(r.oid, 'sysadmin') as sysadmin,
       sys.server_role_flag(r.oid, 'securityadmin') as securityadmin,
       sys.server_role_flag(r.oid, 'serveradmin') as serveradmin,
       sys.server_role_flag(r.oid, 'setupadmin') as setupadmin,
       sys.server_role_flag(r.oid, 'processadmin') as processadmin,
       sys.server_role_flag(r.oid, 'diskadmin') as diskadmin,
       sys.server_role_flag(r.oid, 'dbcreator') as dbcreator,
       sys.server_role_flag(r.oid, 'bulkadmin') as bulkadmin,
       r.rolname::text as loginname
  from pg_roles r cross join lateral (select sys.login_kind(r.oid) as kind) k
 where k.kind is not null;

create or replace view sys.server_principals as
select r.rolname::text as name,
       r.oid::bigint as principal_id,
       sys.role_sid(r.oid) as sid,
       case k.kind when 'sql' then 'S' when 'windows_user' then 'U' when 'windows_group' then 'G' else 'R' end as type,
       case k.kind when 'sql' then 'SQL_LOGIN' when 'windows_user' then 'WINDOWS_LOGIN'
                   when 'windows_group' then 'WINDOWS_GROUP' else 'SERVER_ROLE' end as type_desc,
       case when k.kind = 'sql' or k.kind = 'windows_user' then case when r.rolcanlogin then 0 else 1 end
            else 0 end as is_disabled,
       'master'::text as default_database_name
  from pg_roles r cross join lateral (select sys.login_kind(r.oid) as kind) k
 where k.kind is not null or sys.is_server_role(r.oid);

-- The users and roles of this database.
create table if not exists sys.database_users (
    name text primary key,
    login oid not null unique
);
create table if not exists sys.database_roles (
    name text primary key
);
grant select on sys.database_users, sys.database_roles to public;

create or replace view sys.sysusers as
select u.login::bigint as uid, u.name, sys.role_sid(u.login) as sid, 0 as issqlrole, 1 as hasdbaccess
  from sys.database_users u join pg_roles r on r.oid = u.login
union all
-- The database's owner is its user dbo.
select d.datdba::bigint, 'dbo', sys.role_sid(d.datdba), 0, 1
  from pg_database d
 where d.datname = current_database()
   and not exists (select 1 from sys.database_users u where u.login = d.datdba)
union all
select r.oid::bigint, dr.name, null::bytea, 1, 0
  from sys.database_roles dr join pg_roles r on r.rolname = dr.name;

create or replace view sys.sysmembers as
select m.member::bigint as memberuid, m.roleid::bigint as groupuid
  from pg_auth_members m;

create or replace view sys.database_principals as
select name, uid as principal_id, sid,
       case when issqlrole = 1 then 'R' else 'S' end as type,
       case when issqlrole = 1 then 'DATABASE_ROLE' else 'SQL_USER' end as type_desc
  from sys.sysusers;

-- ---------------------------------------------------------------------------
-- Databases, files and sessions

-- Options that ALTER DATABASE ... SET records (they have no counterpart
-- here), and foreign keys switched off by NOCHECK CONSTRAINT, with the
-- definition that CHECK CONSTRAINT puts back.
create table if not exists dbo.database_options (
    database_name text not null,
    option_name text not null,
    value text,
    primary key (database_name, option_name)
);
create table if not exists dbo.disabled_constraints (
    table_name text not null,
    constraint_name text not null,
    definition text not null,
    primary key (table_name, constraint_name)
);

-- A host path below the machine root in Windows form ("<root>/c/db/x" is
-- "C:\db\x"); NULL for one outside it.
create or replace function sys.windows_path(host_path text, machine_root text) returns text
    language plpgsql immutable parallel safe as $$
declare
    root text := rtrim(coalesce(machine_root, ''), '/');
    rest text;
begin
    if root = '' or host_path is null or left(host_path, length(root) + 1) <> root || '/' then
        return null;
    end if;
    rest := rtrim(substr(host_path, length(root) + 2), '/');
    if split_part(rest, '/', 1) !~ '^[A-Za-z]$' then
        return null;
    end if;
    return upper(left(rest, 1)) || ':\' || translate(substr(rest, 3), '/', '\');
end
$$;

-- A database's primary file in Windows form, through the machine root the
-- provider names for its session (velix.machine_root), when the caller may
-- read where the data lives; NULL for a cluster outside the root.
create or replace function sys.database_file(db_oid oid) returns text
    language sql stable parallel safe as $$
    select case when pg_has_role(current_user, 'pg_read_all_settings', 'member')
                then sys.windows_path(current_setting('data_directory') || '/base/' || db_oid || '/PG_VERSION',
                                      current_setting('velix.machine_root', true))
           end
$$;

create or replace function sys.database_option(db text, opt text) returns text
    language sql stable parallel safe as $$
    select value from dbo.database_options where database_name = db and option_name = opt
$$;

create or replace view sys.databases as
select d.datname::text as name,
       d.oid::bigint as database_id,
       sys.role_sid(d.datdba) as owner_sid,
       now()::timestamp as create_date,
       150 as compatibility_level,
       coalesce(sys.database_option(d.datname, 'collation'), 'Cyrillic_General_CI_AS') as collation_name,
       -- Single-user mode is a database that takes no new connections.
       0 as state,
       'ONLINE'::text as state_desc,
       case when d.datallowconn then 0 else 1 end as user_access,
       case when d.datallowconn then 'MULTI_USER' else 'SINGLE_USER' end as user_access_desc,
       case when lower(coalesce(sys.database_option(d.datname, 'allow_snapshot_isolation'), 'off')) = 'on'
            then 1 else 0 end as snapshot_isolation_state,
       case when lower(coalesce(sys.database_option(d.datname, 'read_committed_snapshot'), 'off')) = 'on'
            then 1 else 0 end as is_read_committed_snapshot_on,
       0 as is_read_only
  from pg_database d;

create or replace view sys.sysdatabases as
select d.datname::text as name,
       d.oid::bigint as dbid,
       sys.role_sid(d.datdba) as sid,
       0 as mode,
       case when d.datallowconn then 0 else 4096 end as status,
       now()::timestamp as crdate,
       sys.database_file(d.oid) as filename,
       150 as cmptlevel
  from pg_database d;

create or replace view sys.master_files as
select d.oid::bigint as database_id, 1 as file_id, 0 as type, 'ROWS'::text as type_desc,
       d.datname::text as name, sys.database_file(d.oid) as physical_name
  from pg_database d;

create or replace view sys.database_files as
select file_id, type, type_desc, name, physical_name
  from sys.master_files where database_id = (select oid from pg_database where datname = current_database());

-- Client sessions, as sp_who and sysprocesses show them.
create or replace view sys.sysprocesses as
select a.pid as spid, 0 as ecid,
       case when a.state = 'active' then 'runnable' else 'sleeping' end as status,
       coalesce(a.usename::text, '') as loginame,
       coalesce(a.client_hostname, a.client_addr::text, '') as hostname,
       coalesce((pg_blocking_pids(a.pid))[1], 0) as blocked,
       a.datname::text as dbname,
       a.backend_start::timestamp as login_time
  from pg_stat_activity a
 where a.backend_type = 'client backend';

create or replace view sys.dm_exec_sessions as
select spid as session_id, loginame as login_name, hostname as host_name, status, login_time,
       (select oid::bigint from pg_database where datname = dbname) as database_id
  from sys.sysprocesses;

-- ---------------------------------------------------------------------------
-- Tables, columns and their types

-- SQL Server's types, with their ids.
create or replace view sys.types as
select t.name, t.id as system_type_id, t.id as user_type_id, t.max_length, 4 as schema_id, 0 as is_user_defined
  from (values ('image', 34, 16), ('text', 35, 16), ('uniqueidentifier', 36, 16), ('date', 40, 3),
               ('time', 41, 5), ('datetime2', 42, 8), ('datetimeoffset', 43, 10), ('tinyint', 48, 1),
               ('smallint', 52, 2), ('int', 56, 4), ('real', 59, 4), ('money', 60, 8), ('datetime', 61, 8),
               ('float', 62, 8), ('sql_variant', 98, 8016), ('ntext', 99, 16), ('bit', 104, 1),
               ('decimal', 106, 17), ('numeric', 108, 17), ('bigint', 127, 8), ('varbinary', 165, 8000),
               ('varchar', 167, 8000), ('binary', 173, 8000), ('char', 175, 8000), ('nvarchar', 231, 8000),
               ('nchar', 239, 8000), ('xml', 241, -1)) as t(name, id, max_length);

-- The SQL Server type of a column of ours, by its base type: integers are
-- "int", bigint and numeric "numeric", bounded and case-insensitive text
-- "nvarchar", blank-padded text "nchar", unbounded text "ntext", bytes
-- "image", timestamps "datetime" (the names the backup knows).
create or replace function sys.column_type(type_oid oid, typmod int, out type_id int, out max_length int)
    language plpgsql stable parallel safe as $$
declare
    base oid := type_oid;
    name text;
begin
    -- A domain is its base type.
    while (select typtype from pg_type where oid = base) = 'd' loop
        select typbasetype, case when typmod < 0 then typtypmod else typmod end into base, typmod
          from pg_type where oid = base;
    end loop;
    name := (select typname from pg_type where oid = base);
    case name
        when 'int2', 'int4' then type_id := 56; max_length := 4;
        when 'int8' then type_id := 108; max_length := 9;
        when 'numeric' then type_id := 108; max_length := 17;
        when 'bool' then type_id := 104; max_length := 1;
        when 'float4' then type_id := 59; max_length := 4;
        when 'float8' then type_id := 62; max_length := 8;
        when 'varchar' then
            type_id := 231; max_length := case when typmod > 4 then (typmod - 4) * 2 else -1 end;
        when 'citext' then type_id := 231; max_length := -1;
        when 'bpchar' then type_id := 239; max_length := case when typmod > 4 then (typmod - 4) * 2 else 2 end;
        when 'text', 'xml', 'json', 'jsonb' then type_id := 99; max_length := 16;
        when 'bytea' then type_id := 34; max_length := 16;
        when 'timestamp', 'timestamptz' then type_id := 61; max_length := 8;
        when 'date' then type_id := 40; max_length := 3;
        when 'time', 'timetz' then type_id := 41; max_length := 5;
        when 'uuid' then type_id := 36; max_length := 16;
        else type_id := 98; max_length := 8016;
    end case;
end
$$;

-- Our tables: every table of the database outside the catalogues and this
-- schema's own.
create or replace view sys.tables as
select c.relname::text as name,
       c.oid::bigint as object_id,
       c.relnamespace::bigint as schema_id,
       'U'::text as type,
       'USER_TABLE'::text as type_desc
  from pg_class c join pg_namespace n on n.oid = c.relnamespace
 where c.relkind in ('r', 'p')
   and n.nspname not in ('pg_catalog', 'information_schema', 'sys', 'pg_toast')
   and not (n.nspname = 'dbo' and c.relname in ('database_options', 'disabled_constraints'));

create or replace view sys.views as
select c.relname::text as name, c.oid::bigint as object_id, c.relnamespace::bigint as schema_id, 'V'::text as type
  from pg_class c join pg_namespace n on n.oid = c.relnamespace
 where c.relkind in ('v', 'm')
   and n.nspname not in ('pg_catalog', 'information_schema', 'sys', 'pg_toast')
   and not (n.nspname = 'dbo' and c.relname in (select viewname from pg_views where schemaname = 'sys'));

create or replace view sys.columns as
select a.attrelid::bigint as object_id,
       a.attname::text as name,
       a.attnum::int as column_id,
       t.type_id as system_type_id,
       t.type_id as user_type_id,
       t.max_length,
       case when a.attnotnull then 0 else 1 end as is_nullable,
       case when a.attidentity in ('a', 'd') or pg_get_serial_sequence(a.attrelid::regclass::text, a.attname) is not null
            then 1 else 0 end as is_identity
  from pg_attribute a
  join sys.tables tb on tb.object_id = a.attrelid
  cross join lateral sys.column_type(a.atttypid, a.atttypmod) t
 where a.attnum > 0 and not a.attisdropped;

create or replace view sys.identity_columns as
select d.refobjid::bigint as object_id,
       a.attname::text as name,
       a.attnum::int as column_id,
       s.seqstart as seed_value,
       s.seqincrement as increment_value,
       pg_sequence_last_value(s.seqrelid::regclass) as last_value
  from pg_depend d
  join pg_sequence s on s.seqrelid = d.objid
  join pg_attribute a on a.attrelid = d.refobjid and a.attnum = d.refobjsubid
  join sys.tables tb on tb.object_id = d.refobjid
 where d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass and d.deptype in ('a', 'i');

create or replace view sys.triggers as
select t.tgname::text as name,
       t.oid::bigint as object_id,
       t.tgrelid::bigint as parent_id,
       case when t.tgenabled = 'D' then 1 else 0 end as is_disabled,
       case when t.tgtype & 64 <> 0 then 1 else 0 end as is_instead_of_trigger
  from pg_trigger t
 where not t.tgisinternal;

create or replace view sys.foreign_keys as
select c.conname::text as name,
       c.oid::bigint as object_id,
       c.conrelid::bigint as parent_object_id,
       c.confrelid::bigint as referenced_object_id,
       0 as is_disabled,
       case when c.convalidated then 0 else 1 end as is_not_trusted
  from pg_constraint c
 where c.contype = 'f'
union all
-- A key switched off by NOCHECK CONSTRAINT is kept aside, not in the
-- catalogue; SQL Server still lists it, disabled.
select dc.constraint_name, null::bigint, to_regclass(quote_ident(dc.table_name))::oid::bigint, null::bigint, 1, 1
  from dbo.disabled_constraints dc;

create or replace view sys.schemas as
select n.nspname::text as name, n.oid::bigint as schema_id, n.nspowner::bigint as principal_id
  from pg_namespace n;

-- ---------------------------------------------------------------------------
-- The administration procedures (functions: the dialect runs
-- "execute sp_x a, b" as "select * from sp_x(a, b)").

create or replace function sys.role_oid(role_name text) returns oid
    language sql stable parallel safe as 'select oid from pg_roles where rolname = role_name';

create or replace function sys.fail(message text, code text default 'P0001') returns void
    language plpgsql as $$begin raise exception '%', message using errcode = code; end$$;

-- A name for a new login or role, refused when empty or longer than a role
-- name may be (the server would cut it and make another name).
create or replace function sys.check_new_name(principal text) returns void
    language plpgsql as $$
begin
    if principal is null or principal = '' then
        perform sys.fail('The name must not be empty.', '42602');
    elsif octet_length(principal) > 63 then
        perform sys.fail(format('The name ''%s'' is longer than 63 bytes.', principal), '42622');
    end if;
end
$$;

-- A SQL login with its password (none when NULL).
create or replace function sys.sp_addlogin(loginame text, passwd text default null, defdb text default null,
                                           deflanguage text default null, sid bytea default null,
                                           encryptopt text default null) returns void
    language plpgsql as $$
begin
    perform sys.check_new_name(loginame);
    if sys.role_oid(loginame) is not null then
        perform sys.fail(format('The server principal ''%s'' already exists.', loginame), '42710');
    end if;
    if passwd is null then
        execute format('create role %I login', loginame);
    else
        begin
            execute format('create role %I login password %L', loginame, passwd);
        exception when others then
            -- Raised again without the statement as its context, which would
            -- carry the password into the server's log and the client.
            raise exception using errcode = sqlstate, message = sqlerrm;
        end;
    end if;
    execute format('comment on role %I is %L', loginame, 'velix.login=sql');
end
$$;

-- A Windows login for an account; a role marked as a Windows group stays
-- one.
create or replace function sys.sp_grantlogin(loginame text) returns void
    language plpgsql as $$
declare
    role_id oid := sys.role_oid(loginame);
begin
    perform sys.check_new_name(loginame);
    if role_id is null then
        execute format('create role %I login', loginame);
        execute format('comment on role %I is %L', loginame, 'velix.login=windows_user');
    elsif sys.login_kind(role_id) = 'windows_group' then
        return;
    else
        execute format('alter role %I login', loginame);
        execute format('comment on role %I is %L', loginame, 'velix.login=windows_user');
    end if;
end
$$;

create or replace function sys.drop_login(loginame text) returns void
    language plpgsql as $$
begin
    if sys.login_kind(sys.role_oid(loginame)) is null then
        perform sys.fail(format('Cannot drop the login ''%s'', because it does not exist or you do not have permission.',
                                loginame), '42704');
    end if;
    execute format('drop role %I', loginame);
end
$$;
create or replace function sys.sp_droplogin(loginame text) returns void
    language sql as 'select sys.drop_login(loginame)';
create or replace function sys.sp_revokelogin(loginame text) returns void
    language sql as 'select sys.drop_login(loginame)';

-- A database role of this database (a NOLOGIN role of the cluster).
create or replace function sys.sp_addrole(rolename text, ownername text default null) returns void
    language plpgsql as $$
declare
    role_id oid := sys.role_oid(rolename);
begin
    perform sys.check_new_name(rolename);
    -- A role dropped with DROP ROLE leaves its row behind.
    delete from sys.database_roles dr where not exists (select 1 from pg_roles r where r.rolname = dr.name);
    if exists (select 1 from sys.sysusers where name = rolename) then
        perform sys.fail(format('User, group, or role ''%s'' already exists in the current database.', rolename), '42710');
    end if;
    if role_id is null then
        execute format('create role %I nologin', rolename);
    elsif sys.login_kind(role_id) is not null or sys.is_server_role(role_id) then
        perform sys.fail(format('User, group, or role ''%s'' already exists in the current database.', rolename), '42710');
    end if;
    insert into sys.database_roles (name) values (rolename);
end
$$;

-- A user of this database for a login; the login may connect to it.
create or replace function sys.sp_adduser(loginame text, name_in_db text default null, grpname text default null)
    returns void
    language plpgsql as $$
declare
    login_id oid := sys.role_oid(loginame);
    username text := coalesce(nullif(name_in_db, ''), loginame);
begin
    if login_id is null or sys.login_kind(login_id) is null then
        perform sys.fail(format('''%s'' is not a valid login or you do not have permission.', loginame), '42704');
    end if;
    -- A login dropped since leaves its user's row behind.
    delete from sys.database_users u where not exists (select 1 from pg_roles r where r.oid = u.login);
    if exists (select 1 from sys.sysusers where name = username) or exists (select 1 from sys.database_users u where u.login = login_id) then
        perform sys.fail(format('User, group, or role ''%s'' already exists in the current database.', username), '42710');
    end if;
    insert into sys.database_users (name, login) values (username, login_id);
    execute format('grant connect on database %I to %I', current_database(), loginame);
    if nullif(grpname, '') is not null then
        perform sys.sp_addrolemember(grpname, username);
    end if;
end
$$;

create or replace function sys.sp_dropuser(name_in_db text) returns void
    language plpgsql as $$
declare
    login_id oid;
    role_name text;
begin
    delete from sys.database_users u where u.name = name_in_db returning u.login into login_id;
    if login_id is null then
        perform sys.fail(format('User ''%s'' does not exist in the current database.', name_in_db), '42704');
    end if;
    -- The user's memberships in this database's roles go with it.
    for role_name in select dr.name from sys.database_roles dr join pg_roles r on r.rolname = dr.name
                      where exists (select 1 from pg_auth_members m where m.roleid = r.oid and m.member = login_id) loop
        execute format('revoke %I from %I', role_name, (select rolname from pg_roles where oid = login_id));
    end loop;
    execute format('revoke connect on database %I from %I', current_database(), (select rolname from pg_roles where oid = login_id));
end
$$;

-- The cluster role behind a member or role name of this database.
create or replace function sys.database_principal(principal text) returns text
    language sql stable as $$
    select r.rolname::text from sys.database_users u join pg_roles r on r.oid = u.login where u.name = principal
    union all
    select dr.name from sys.database_roles dr where dr.name = principal
    limit 1
$$;

create or replace function sys.sp_addrolemember(rolename text, membername text) returns void
    language plpgsql as $$
declare
    member text := sys.database_principal(membername);
begin
    if not exists (select 1 from sys.database_roles where name = rolename) then
        perform sys.fail(format('Cannot alter the role ''%s'', because it does not exist or you do not have permission.',
                                rolename), '42704');
    end if;
    if member is null then
        perform sys.fail(format('Cannot add the principal ''%s'', because it does not exist or you do not have permission.',
                                membername), '42704');
    end if;
    execute format('grant %I to %I', rolename, member);
end
$$;

create or replace function sys.sp_droprolemember(rolename text, membername text) returns void
    language plpgsql as $$
declare
    member text := sys.database_principal(membername);
begin
    if not exists (select 1 from sys.database_roles where name = rolename) or member is null then
        perform sys.fail(format('Cannot drop the principal ''%s'' from the role ''%s''.', membername, rolename), '42704');
    end if;
    execute format('revoke %I from %I', rolename, member);
end
$$;

create or replace function sys.fixed_server_role(rolename text) returns boolean
    language sql immutable as $$
    select rolename in ('sysadmin', 'securityadmin', 'serveradmin', 'setupadmin', 'processadmin', 'diskadmin',
                        'dbcreator', 'bulkadmin')
$$;

-- A login joins a fixed server role (made on first use, marked as one).
create or replace function sys.sp_addsrvrolemember(loginame text, rolename text) returns void
    language plpgsql as $$
begin
    if not coalesce(sys.fixed_server_role(rolename), false) then
        perform sys.fail(format('''%s'' is not a valid role.', rolename), '42704');
    end if;
    if sys.login_kind(sys.role_oid(loginame)) is null then
        perform sys.fail(format('''%s'' is not a valid login or you do not have permission.', loginame), '42704');
    end if;
    if sys.role_oid(rolename) is null then
        execute format('create role %I nologin', rolename);
    end if;
    if shobj_description(sys.role_oid(rolename), 'pg_authid') is null then
        execute format('comment on role %I is %L', rolename, 'velix.server_role');
    end if;
    execute format('grant %I to %I', rolename, loginame);
end
$$;

-- The members of a server role (every one without a name): sysadmin holds
-- the superusers that are logins too.
create or replace function sys.sp_helpsrvrolemember(srvrolename text default null)
    returns table (ServerRole text, MemberName text, MemberSID bytea)
    language sql stable as $$
    select s.rolname::text, r.rolname::text, sys.role_sid(r.oid)
      from pg_auth_members m join pg_roles s on s.oid = m.roleid join pg_roles r on r.oid = m.member
     where sys.is_server_role(s.oid) and (srvrolename is null or s.rolname = srvrolename)
    union
    select 'sysadmin', r.rolname::text, sys.role_sid(r.oid)
      from pg_roles r
     where r.rolsuper and sys.login_kind(r.oid) is not null
       and (srvrolename is null or srvrolename = 'sysadmin')
     order by 1, 2
$$;

-- Windows accounts: with 'members', the members of a group (the roles
-- granted the role marked as that group); otherwise the account itself.
create or replace function sys.xp_logininfo(acctname text default null, opt text default null)
    returns table ("account name" text, type text, privilege text, "mapped login name" text, "permission path" text)
    language plpgsql stable as $$
declare
    role_id oid := sys.role_oid(acctname);
begin
    if acctname is not null and (role_id is null or sys.login_kind(role_id) not in ('windows_user', 'windows_group')) then
        perform sys.fail(format('Could not obtain information about Windows NT group/user ''%s''.', acctname), '42704');
    end if;
    if lower(coalesce(opt, '')) = 'members' then
        if acctname is null or sys.login_kind(role_id) <> 'windows_group' then
            perform sys.fail(format('''%s'' is not a Windows group.', acctname), '42704');
        end if;
        return query
            select r.rolname::text,
                   case when sys.login_kind(r.oid) = 'windows_group' then 'group' else 'user' end,
                   case when sys.server_role_flag(r.oid, 'sysadmin') = 1 then 'admin' else 'user' end,
                   r.rolname::text,
                   acctname
              from pg_auth_members m join pg_roles r on r.oid = m.member
             where m.roleid = role_id
             order by 1;
    else
        return query
            select r.rolname::text,
                   case when sys.login_kind(r.oid) = 'windows_group' then 'group' else 'user' end,
                   case when sys.server_role_flag(r.oid, 'sysadmin') = 1 then 'admin' else 'user' end,
                   r.rolname::text,
                   null::text
              from pg_roles r
             where (acctname is null and sys.login_kind(r.oid) in ('windows_user', 'windows_group'))
                or r.oid = role_id
             order by 1;
    end if;
end
$$;

-- The client sessions, in SQL Server's seven columns.
create or replace function sys.sp_who(login_name text default null)
    returns table (spid int, ecid int, status text, loginame text, hostname text, blk int, dbname text)
    language sql stable as $$
    select p.spid, p.ecid, p.status, p.loginame, p.hostname, p.blocked, p.dbname
      from sys.sysprocesses p
     where sp_who.login_name is null or p.loginame = sp_who.login_name
     order by p.spid
$$;

-- Every login reads the catalogue views, as on SQL Server.
do $grant$
declare
    v text;
begin
    for v in select viewname from pg_views where schemaname = 'sys' loop
        execute format('grant select on sys.%I to public', v);
    end loop;
end
$grant$;
-- The schema's own tables too (a dump by the database's owner reads them).
grant select on sys.installed_in, dbo.database_options, dbo.disabled_constraints to public;

-- ---------------------------------------------------------------------------
-- The same views and procedures under dbo.

do $dbo$
declare
    v text;
    f record;
begin
    foreach v in array array['syslogins', 'server_principals', 'sysusers', 'sysmembers', 'database_principals',
                             'databases', 'sysdatabases', 'master_files', 'database_files', 'sysprocesses',
                             'dm_exec_sessions', 'types', 'tables', 'views', 'columns', 'identity_columns',
                             'triggers', 'foreign_keys', 'schemas'] loop
        execute format('create or replace view dbo.%I as select * from sys.%I', v, v);
        execute format('grant select on dbo.%I to public', v);
    end loop;
    for f in select p.oid, p.proname, pg_get_function_arguments(p.oid) as args,
                    pg_get_function_result(p.oid) as result
               from pg_proc p join pg_namespace n on n.oid = p.pronamespace
              where n.nspname = 'sys' and (p.proname like 'sp\_%' or p.proname like 'xp\_%') loop
        execute format('create or replace function dbo.%I(%s) returns %s language sql as %L',
                       f.proname, f.args, f.result,
                       format('select * from sys.%I(%s)', f.proname,
                              (select string_agg(format('$%s', i), ', ')
                                 from generate_series(1, (select pronargs from pg_proc where oid = f.oid)) i)));
    end loop;
end
$dbo$;
