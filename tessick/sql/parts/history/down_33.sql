-- Version 33 reads the parameters of a record without an index.
drop index dbo.replacementstring_record;
drop index dbo.uareplacementstring_record;
