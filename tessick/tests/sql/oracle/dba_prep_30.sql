-- Test script: the administrator's preparation, noted in a table every
-- script of the tests writes to, in the order they run.
create table if not exists public.script_runs (n serial primary key, script text not null, run_by text not null);
grant select, insert on public.script_runs to public;
grant usage on sequence public.script_runs_n_seq to public;
/
insert into public.script_runs (script, run_by) values ('dba_prep_30.sql', current_user);
/
