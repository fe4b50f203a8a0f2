-- The parameters of a record by an index of their own.
create index if not exists replacementstring_record on dbo.replacementstring (eventlogrecid, orderparam);
create index if not exists uareplacementstring_record on dbo.uareplacementstring (uaid, orderparam);
