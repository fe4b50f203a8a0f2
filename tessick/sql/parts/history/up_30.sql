-- The context of a task item, in its place before the item's result: the
-- table is rebuilt with its rows and key (a second run over version 31
-- finds the column and keeps the table as it is).
do $$
begin
    if not exists (select 1 from information_schema.columns
                    where table_schema = 'dbo' and table_name = 'taskitems' and column_name = 'item_context') then
        alter table dbo.taskitems rename to taskitems_30;
        alter index dbo.taskitems_pkey rename to taskitems_30_pkey;
    end if;
end
$$;
-- include: 61_tasks.sql from "create table if not exists dbo.taskitems (" to "create table if not exists dbo.taskhistory ("
do $$
begin
    if to_regclass('dbo.taskitems_30') is not null then
        insert into dbo.taskitems (task_id, object_id, name, date_running, date_ending, status, ending_sid,
                                   command_result)
        select task_id, object_id, name, date_running, date_ending, status, ending_sid, command_result
          from dbo.taskitems_30;
        drop table dbo.taskitems_30;
    end if;
end
$$;
-- include: 61_tasks.sql from "create or replace procedure dbo.pu_task_item_context(" to ""
