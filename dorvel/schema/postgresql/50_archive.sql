-- Archiving and utilisation: what the database access library calls once
-- the log tables exist.

-- Client id and log type come as unsigned 32-bit numbers.
-- Removes one key range of a client's archived event records (both ends
-- included); their replacement strings go with them. Records written after
-- the reading lie outside the range or after the time bound and stay.
create or replace procedure dbo.pd_archivedEventLogRecord(
    p_clientid bigint, p_logtype bigint, p_time timestamp, p_minid bigint, p_maxid bigint)
language plpgsql as $$
begin
    delete from dbo.eventlogrec
     where clientid = dbo.u32_to_i32(p_clientid) and eventlogtype = dbo.u32_to_i32(p_logtype) and timegenerated <= p_time
       and eventlogrecid between p_minid and p_maxid;
end
$$;

-- The same for alert records; their confirmations are shared and are
-- tidied separately.
create or replace procedure dbo.pd_archivedUaLogRecord(
    p_clientid bigint, p_logtype bigint, p_time timestamp, p_minid bigint, p_maxid bigint)
language plpgsql as $$
begin
    delete from dbo.ua
     where clientid = dbo.u32_to_i32(p_clientid) and eventlogtype = dbo.u32_to_i32(p_logtype) and timegenerated <= p_time
       and uaid between p_minid and p_maxid;
end
$$;

-- How full the database is against its size cap, in whole percent, and
-- whether the server counts as a size-limited edition. Both are settings of
-- the database (or of the session): velix.xe_size_cap in bytes, 10 GiB when
-- unset, and velix.xe_express, off when unset.
create or replace procedure dbo.GetXEUtilization(out express boolean, out percent integer)
language plpgsql as $$
declare
    cap numeric := coalesce(nullif(current_setting('velix.xe_size_cap', true), '')::numeric, 10737418240);
begin
    express := coalesce(nullif(current_setting('velix.xe_express', true), '')::boolean, false);
    if cap <= 0 then
        percent := 100;
    else
        percent := least(floor(pg_database_size(current_database()) * 100 / cap), 2147483647)::integer;
    end if;
end
$$;
