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

-- Archived rows put back by the archive service's restore: as they were
-- archived, the agent SID and the log name included where the archive holds
-- them (else the client registry's and the event-log list's, as the writers
-- take them), and once. p_id comes in as the highest key that was there
-- before the restore began and goes out as the new record's id, or 0 when a
-- record equal in every archived column, its replacement strings included,
-- lies at or below that key: it is the archived one, put back before. The
-- records of the same restore lie above it, so that equal records of one
-- archive all come back.
create index if not exists eventlogrec_client_time on dbo.eventlogrec (clientid, eventlogtype, timegenerated);
create index if not exists ua_client_time on dbo.ua (clientid, eventlogtype, timegenerated);

create or replace procedure dbo.pi_restoreeventlogrec(
    inout p_id bigint, p_clientid integer, p_logtype integer, p_clientsid text, p_logname text,
    p_tg timestamp(3) default null,
    p_tw timestamp(3) default null,
    p_eid integer default null,
    p_em text default null,
    p_et integer default null,
    p_etd text default null,
    p_c integer default null,
    p_cm text default null,
    p_sn text default null,
    p_cn text default null,
    p_us text default null,
    p_un text default null,
    p_dn text default null,
    p_d bytea default null,
    p_os integer default null,
    p_o integer default null,
    p_ps text default null,
    p_tl integer default null)
language plpgsql as $$
declare
    v_sid text := coalesce(p_clientsid, (select msid from dbo.client where clientid = p_clientid));
    v_name text := coalesce(p_logname, (select logname from dbo.eventlog where logtype = p_logtype limit 1));
    v_ps jsonb := (select jsonb_agg(jsonb_build_array(r.orderparam, coalesce(r.semantictype, ''), r.value)
                                    order by r.orderparam)
                     from dbo.ps_rows(p_ps) r);
begin
    if exists (select 1 from dbo.eventlogrec e
                where e.clientid = p_clientid and e.eventlogtype = p_logtype and e.timegenerated = p_tg
                  and e.eventlogrecid <= p_id
                  and e.clientsid is not distinct from v_sid and e.logname is not distinct from v_name
                  and e.timewritten is not distinct from p_tw
                  and e.eventid is not distinct from p_eid
                  and e.eventmessage is not distinct from p_em
                  and e.eventtype is not distinct from p_et
                  and e.typedescription is not distinct from p_etd
                  and e.eventcategory is not distinct from p_c
                  and e.categorymessage is not distinct from p_cm
                  and e.sourcename is not distinct from p_sn
                  and e.computername is not distinct from p_cn
                  and e.usersid is not distinct from p_us
                  and e.username is not distinct from p_un
                  and e.userdomainname is not distinct from p_dn
                  and e.data is not distinct from p_d
                  and e.ostype is not distinct from p_os
                  and e.orderrecord is not distinct from p_o
                  and e.threatlevel is not distinct from p_tl
                  and (select jsonb_agg(jsonb_build_array(r.orderparam, coalesce(r.semantictype, ''), r.value)
                                        order by r.orderparam)
                         from dbo.replacementstring r where r.eventlogrecid = e.eventlogrecid) is not distinct from v_ps) then
        p_id := 0;
        return;
    end if;
    insert into dbo.eventlogrec (clientid, eventlogtype, logname, clientsid, timegenerated, timewritten, eventid, eventmessage, eventtype, typedescription, eventcategory, categorymessage, sourcename, computername, usersid, username, userdomainname, data, ostype, orderrecord, threatlevel)
    values (p_clientid, p_logtype, v_name, v_sid, p_tg, p_tw, p_eid, p_em, p_et, p_etd, p_c, p_cm, p_sn, p_cn, p_us, p_un, p_dn, p_d, p_os, p_o, p_tl)
    returning eventlogrecid into p_id;
    insert into dbo.replacementstring (eventlogrecid, orderparam, semantictype, value)
    select p_id, r.orderparam, r.semantictype, r.value from dbo.ps_rows(p_ps) r;
end
$$;

create or replace procedure dbo.pi_restoreua(
    inout p_id bigint, p_clientid integer, p_logtype integer, p_clientsid text, p_logname text, p_text text,
    p_tg timestamp(3) default null,
    p_tw timestamp(3) default null,
    p_eid integer default null,
    p_em text default null,
    p_et integer default null,
    p_etd text default null,
    p_c integer default null,
    p_cm text default null,
    p_sn text default null,
    p_cn text default null,
    p_us text default null,
    p_un text default null,
    p_dn text default null,
    p_d bytea default null,
    p_os integer default null,
    p_o integer default null,
    p_ps text default null,
    p_tl integer default null)
language plpgsql as $$
declare
    v_sid text := coalesce(p_clientsid, (select msid from dbo.client where clientid = p_clientid));
    v_name text := coalesce(p_logname, (select logname from dbo.eventlog where logtype = p_logtype limit 1));
    v_ps jsonb := (select jsonb_agg(jsonb_build_array(r.orderparam, coalesce(r.semantictype, ''), r.value)
                                    order by r.orderparam)
                     from dbo.ps_rows(p_ps) r);
begin
    if exists (select 1 from dbo.ua e
                where e.clientid = p_clientid and e.eventlogtype = p_logtype and e.timegenerated = p_tg
                  and e.uaid <= p_id
                  and e.clientsid is not distinct from v_sid and e.logname is not distinct from v_name
                  and e.uataskid is not distinct from p_text
                  and e.timewritten is not distinct from p_tw
                  and e.eventid is not distinct from p_eid
                  and e.eventmessage is not distinct from p_em
                  and e.eventtype is not distinct from p_et
                  and e.typedescription is not distinct from p_etd
                  and e.eventcategory is not distinct from p_c
                  and e.categorymessage is not distinct from p_cm
                  and e.sourcename is not distinct from p_sn
                  and e.computername is not distinct from p_cn
                  and e.usersid is not distinct from p_us
                  and e.username is not distinct from p_un
                  and e.userdomainname is not distinct from p_dn
                  and e.data is not distinct from p_d
                  and e.ostype is not distinct from p_os
                  and e.orderrecord is not distinct from p_o
                  and e.threatlevel is not distinct from p_tl
                  and (select jsonb_agg(jsonb_build_array(r.orderparam, coalesce(r.semantictype, ''), r.value)
                                        order by r.orderparam)
                         from dbo.uareplacementstring r where r.uaid = e.uaid) is not distinct from v_ps) then
        p_id := 0;
        return;
    end if;
    insert into dbo.ua (clientid, eventlogtype, logname, clientsid, uataskid, timegenerated, timewritten, eventid, eventmessage, eventtype, typedescription, eventcategory, categorymessage, sourcename, computername, usersid, username, userdomainname, data, ostype, orderrecord, threatlevel)
    values (p_clientid, p_logtype, v_name, v_sid, p_text, p_tg, p_tw, p_eid, p_em, p_et, p_etd, p_c, p_cm, p_sn, p_cn, p_us, p_un, p_dn, p_d, p_os, p_o, p_tl)
    returning uaid into p_id;
    insert into dbo.uareplacementstring (uaid, orderparam, semantictype, value)
    select p_id, r.orderparam, r.semantictype, r.value from dbo.ps_rows(p_ps) r;
end
$$;

-- An archived session put back unless a session of its GUID is there; p_id
-- goes out as the new session's id, or 0.
create or replace procedure dbo.pi_restorearchivedsession(inout p_id bigint, p_clientid bigint, p_uname text,
                                                          p_usid text, p_start timestamp(3), p_end timestamp(3),
                                                          p_exit integer, p_guid text)
language plpgsql as $$
begin
    if exists (select 1 from dbo.clientsession where sessionguid = p_guid) then
        p_id := 0;
        return;
    end if;
    insert into dbo.clientsession (clientid, uname, usid, datestart, dateend, exitcode, sessionguid)
    values (dbo.u32_to_i32(p_clientid), p_uname, p_usid, p_start, p_end, p_exit, p_guid)
    returning clientsessionid into p_id;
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
