-- Version 38 has neither PI_UA2 nor PI_EVENTLOGREC2 (any of their forms).
do $$
declare
    p regprocedure;
begin
    for p in select oid::regprocedure from pg_proc
              where pronamespace = 'dbo'::regnamespace and proname in ('pi_ua2', 'pi_eventlogrec2') loop
        execute 'drop procedure ' || p::text;
    end loop;
end
$$;
