select count( * ) from dba_roles where "ROLE" = :1 and x = ':2' -- :3
