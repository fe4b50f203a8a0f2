-- Test script: one update step, run by the owner.
update config_value set value = '32' where name = 'SCHEMA_VERSION';
/
insert into public.script_runs (script, run_by) values ('update_31_32.sql', current_user);
