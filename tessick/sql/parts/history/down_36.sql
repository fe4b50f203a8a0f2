-- Version 36 renames a known client whatever the caller asks.
create or replace procedure dbo.pi_client(inout p_id integer, p_class text, p_type text, p_msid text,
                                          p_mname text, p_update_name boolean)
language plpgsql as $$
begin
    insert into dbo.client (clientclass, clienttype, msid, mname)
    values (p_class, p_type, upper(p_msid), p_mname)
    on conflict (clientclass, clienttype, msid) do nothing
    returning clientid into p_id;
    if p_id is null then
        update dbo.client set mname = p_mname
         where clientid = dbo.client_of(p_class, p_type, p_msid)
        returning clientid into p_id;
    end if;
end
$$;
