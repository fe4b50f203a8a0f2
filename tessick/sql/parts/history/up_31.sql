-- The threat level of an alert record, in its place after the record's
-- order: the table is rebuilt with its rows, keys, identity and views (a
-- second run over version 32 finds the column and keeps the table as it
-- is). The confirmations and counters take the level from here on.
do $$
begin
    if not exists (select 1 from information_schema.columns
                    where table_schema = 'dbo' and table_name = 'ua' and column_name = 'threatlevel') then
        drop view dbo.uastatistics;
        drop view dbo.serviceualog;
        alter table dbo.uareplacementstring drop constraint uareplacementstring_uaid_fkey;
        alter table dbo.ua rename to ua_31;
        alter table dbo.ua_31 rename constraint ua_pkey to ua_31_pkey;
        alter table dbo.ua_31 rename constraint ua_uaconfirmationid_fkey to ua_31_uaconfirmationid_fkey;
        alter index dbo.ua_client_key rename to ua_31_client_key;
        alter index dbo.ua_batch rename to ua_31_batch;
        alter sequence dbo.ua_uaid_seq rename to ua_31_uaid_seq;
    end if;
end
$$;
-- include: 10_tables.sql from "create table if not exists dbo.ua (" to "-- One row per replacement string"
do $$
begin
    if to_regclass('dbo.ua_31') is not null then
        insert into dbo.ua (uaid, clientid, eventlogtype, logname, clientsid, timegenerated, timewritten, eventid,
                            eventmessage, eventtype, typedescription, eventcategory, categorymessage, sourcename,
                            computername, usersid, username, userdomainname, data, ostype, orderrecord, uataskid,
                            uaconfirmationid)
        overriding system value
        select uaid, clientid, eventlogtype, logname, clientsid, timegenerated, timewritten, eventid,
               eventmessage, eventtype, typedescription, eventcategory, categorymessage, sourcename,
               computername, usersid, username, userdomainname, data, ostype, orderrecord, uataskid,
               uaconfirmationid
          from dbo.ua_31;
        -- New records go on from where the old table's numbers stood.
        perform setval(pg_get_serial_sequence('dbo.ua', 'uaid'), s.last_value, s.is_called)
           from dbo.ua_31_uaid_seq s;
        drop table dbo.ua_31;
        alter table dbo.uareplacementstring add constraint uareplacementstring_uaid_fkey
            foreign key (uaid) references dbo.ua (uaid) on delete cascade;
    end if;
end
$$;
-- include: 10_tables.sql from "create or replace view dbo.serviceualog as" to "-- A text as an XML attribute"
-- The rebuilt table's index of its records by client, log and time (the
-- restore's look for a record put back before), which went with the old one.
-- include: 50_archive.sql from "create index if not exists ua_client_time" to "create or replace procedure dbo.pi_restoreeventlogrec("
-- include: 62_statistics.sql from "-- The unconfirmed alert records per client and threat level" to ""
drop procedure if exists dbo.pu_confirmAllUa(bigint);
drop procedure if exists dbo.pu_confirmUaByService(bigint, text, text, text);
-- include: 30_confirmations_journal.sql from "-- Every unconfirmed alert record" to "-- The computer name the server log"
