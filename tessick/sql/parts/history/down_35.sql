-- Version 35 keeps no history of task items.
create or replace procedure dbo.pd_task(p_task_id text)
    language sql as
$$delete from dbo.taskitems where task_id = upper(p_task_id);
  delete from dbo.task where task_id = upper(p_task_id)$$;
create or replace procedure dbo.pd_task_item(p_task_id text, p_object_id text)
    language sql as
$$delete from dbo.taskitems where task_id = upper(p_task_id) and object_id = upper(p_object_id)$$;
drop procedure dbo.pi_task_history(text, text, timestamp(3), text, integer, integer, integer, text);
drop table dbo.taskhistory;
