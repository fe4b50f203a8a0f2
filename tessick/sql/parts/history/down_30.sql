-- Version 30 keeps no context with a task item.
drop procedure dbo.pu_task_item_context(text, text, text);
alter table dbo.taskitems drop column item_context;
