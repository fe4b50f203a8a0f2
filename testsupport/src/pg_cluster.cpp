#include "testsupport/pg_cluster.h"
