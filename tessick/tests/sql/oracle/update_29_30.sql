-- Test script: one update step, run by the owner.
update config_value set value = '30' where name = 'SCHEMA_VERSION';
/
insert into public.script_runs (script, run_by) values ('update_29_30.sql', current_user);
