#pragma once
// The program's PostgreSQL cluster, and an outage of it: the cluster stops at
// once and starts again at Up or however the scope ends, so that the next test
// of the program finds it running.

#include "testsupport/pg_cluster.h"

namespace halcyra_test {

inline testsupport::PgCluster& Cluster() { return testsupport::PgCluster::Get(); }

class ClusterDown {
public:
    ClusterDown() { Cluster().StopImmediate(); }
    ~ClusterDown() { Up(); }
    void Up()
    {
        if (m_down) {
            m_down = false;
            Cluster().Start();
        }
    }

private:
    bool m_down = true;
};

} // namespace halcyra_test
