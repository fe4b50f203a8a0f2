-- Archiving and utilisation: what the database access library calls once
-- the log tables exist.

-- Removes one key range of a client's archived event records (both ends
-- included), with their replacement strings. Records written after the
-- reading lie outside the range or after the time bound and stay.
create or replace procedure pd_archivedEventLogRecord(
    p_clientid integer, p_logtype integer, p_time timestamp, p_minid bigint, p_maxid bigint)
language plpgsql as $$
begin
    delete from replacementstring r
     using eventlogrec e
     where r.eventlogrecid = e.eventlogrecid
       and e.clientid = p_clientid and e.eventlogtype = p_logtype and e.timegenerated <= p_time
       and e.eventlogrecid between p_minid and p_maxid;
    delete from eventlogrec
     where clientid = p_clientid and eventlogtype = p_logtype and timegenerated <= p_time
       and eventlogrecid between p_minid and p_maxid;
end
$$;

-- The same for alert records and their replacement strings; their
-- confirmations are shared and are tidied separately.
create or replace procedure pd_archivedUaLogRecord(
    p_clientid integer, p_logtype integer, p_time timestamp, p_minid bigint, p_maxid bigint)
language plpgsql as $$
begin
    delete from uareplacementstring r
     using ua u
     where r.uaid = u.uaid
       and u.clientid = p_clientid and u.eventlogtype = p_logtype and u.timegenerated <= p_time
       and u.uaid between p_minid and p_maxid;
    delete from ua
     where clientid = p_clientid and eventlogtype = p_logtype and timegenerated <= p_time
       and uaid between p_minid and p_maxid;
end
$$;

-- How full the database is against its size cap, in whole percent, and
-- whether the server counts as a size-limited edition. Both are settings of
-- the database (or of the session): velix.xe_size_cap in bytes, 10 GiB when
-- unset, and velix.xe_express, off when unset.
create or replace procedure GetXEUtilization(out express boolean, out percent integer)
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
