-- Test script: one update step, run by the owner.
update config_value set value = '31' where name = 'SCHEMA_VERSION';
/
insert into public.script_runs (script, run_by) values ('update_30_31.sql', current_user);
