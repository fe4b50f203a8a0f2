-- Version 31 keeps no threat level with an alert record: its views show
-- none, the counters count per client and a confirmation takes every level.
drop view dbo.uastatistics;
drop view dbo.serviceualog;
drop procedure dbo.pu_confirmAllUa(bigint, integer);
drop procedure dbo.pu_confirmUaByService(bigint, text, text, text, integer);
alter table dbo.ua drop column threatlevel;
create view dbo.serviceualog as
select u.uaid, u.clientid, u.eventlogtype as logtype, u.logname, u.clientsid, u.timegenerated, u.timewritten,
       u.eventid, u.eventmessage, u.eventtype, u.typedescription, u.eventcategory, u.categorymessage,
       u.sourcename, u.computername, u.usersid, u.username, u.userdomainname, u.data, u.ostype,
       u.orderrecord, u.uataskid, u.uaconfirmationid,
       c.time, c.confirmationusername, c.note
  from dbo.ua u
  left join dbo.uaconfirmation c on c.uaconfirmationid = u.uaconfirmationid;
create view dbo.uastatistics as
select c.clientclass::text as clientclass, c.clienttype::text as clienttype, c.msid as clientsid,
       count(*)::bigint as unconfirm
  from dbo.ua u
  join dbo.client c on c.clientid = u.clientid
 where u.uaconfirmationid is null
 group by c.clientid, c.clientclass, c.clienttype, c.msid;
create procedure dbo.pu_confirmAllUa(p_confirmation bigint)
language sql as
$$update dbo.ua set uaconfirmationid = p_confirmation where uaconfirmationid is null$$;
create procedure dbo.pu_confirmUaByService(p_confirmation bigint, p_class text, p_type text, p_sid text)
language sql as
$$update dbo.ua u set uaconfirmationid = p_confirmation
   where u.uaconfirmationid is null
     and u.clientid in (select c.clientid from dbo.client c
                         where c.clientclass::text = p_class and c.clienttype::text = p_type
                           and c.msid = upper(p_sid))$$;
