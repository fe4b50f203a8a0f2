#pragma once
// The versions of the update table as a graph whose edges are the update
// steps, each of weight 1, and the shortest path between two versions.

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

namespace dbinstaller {

class CVersionGraph {
public:
    static constexpr std::uint32_t kInfinity = 0xFFFFFFFFu;

    struct Edge {
        std::uint32_t target;
        std::uint32_t weight;
    };
    struct Node {
        std::uint32_t version = 0;
        std::uint32_t predecessor = 0;
        std::uint32_t distance = kInfinity;
        bool visited = false;
        std::vector<Edge> edges;
    };

    void AddEdge(std::uint32_t from, std::uint32_t to);
    // "Graph Init Source" when the source is no node.
    void InitSource(std::uint32_t source);
    // The versions from source to target; "Graph Path" when the target is not reached.
    std::list<std::uint32_t> BuildShortestPath(std::uint32_t source, std::uint32_t target);

private:
    std::map<std::uint32_t, Node> m_nodes;
};

} // namespace dbinstaller
