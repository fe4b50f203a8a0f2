-- Test script: a schema of version 32, made by its owner.
create table config_value (name varchar(64) primary key, value varchar(256));
insert into config_value (name, value) values ('SCHEMA_VERSION', '32');
/
grant select on config_value to "VT7SERVER";
do $$ begin execute format('grant usage on schema %I to "VT7SERVER"', current_user); end $$;
insert into public.script_runs (script, run_by) values ('crebas.sql', current_user);
/
