/*
 * Walks a source tree, collects every quoted include that resolves to a file of the tree, and
 * checks those includes against the declared levels. check drives the run: readFiles lists the
 * sources in sorted order, and readIncludes turns each resolvable include into an Include record.
 * The records then feed two graphs, one between folders and one between modules. Upward includes
 * are reported as they are met. reportLoops then runs the strongly connected search in loops again
 * and again, letting describeLoop print and cut one loop per part until no loop is left.
 */
#include "layercheck.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace layers {

namespace {

/// One include of one file of the tree.
struct Include {
    std::string from; ///< the including file, relative to the root
    // The 1-based number of the include's line, counted by readIncludes.
    int line;
    std::string to; ///< the included file, relative to the root
};

// Formats the place of an include as "from:line", e.g. "left/x.cpp:1", which every include fault
// starts with.
std::string where(const Include& include)
{
    return include.from + ":" + std::to_string(include.line);
}

/// The top folder of a file relative to the root ("pki" for
/// "pki/certificate/verify.cpp"); empty for a file directly in the root.
std::string folderOf(const std::string& file)
{
    const std::size_t slash = file.find('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

/// A header and its source are one module: the path without its extension.
std::string moduleOf(const std::string& file)
{
    // replace_extension() with no argument strips the extension, so "config/config.cpp" and
    // "config/config.h" both give "config/config".
    return fs::path(file).replace_extension().generic_string();
}

// Only these four extensions count. Anything else, such as the LAYERS file at the root, is neither
// listed nor judged, so it never draws the "lies directly in the root" fault.
bool isSource(const fs::path& path)
{
    const std::string extension = path.extension().string();
    return extension == ".h" || extension == ".hpp" || extension == ".cpp" || extension == ".cc";
}

/// The sources of the tree, relative to the root, sorted.
std::vector<std::string> readFiles(const fs::path& root)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && isSource(entry.path())) {
            files.push_back(fs::relative(entry.path(), root).generic_string());
        }
    }
    // Sorting fixes the order of files, and with it the order of includes and faults; describeLoop
    // names the first include of each step in this order.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<Include> readIncludes(const fs::path& root, const std::vector<std::string>& files)
{
    // Matches only quoted includes at the start of a line, with spaces allowed around '#';
    // angle-bracket includes never match and are not judged.
    static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");

    std::vector<Include> includes;
    for (const std::string& file : files) {
        std::ifstream in(root / file);
        std::string text;
        int number = 0;
        while (std::getline(in, text)) {
            ++number;
            std::smatch match;
            if (!std::regex_search(text, match, quoted)) {
                continue;
            }
            const std::string name = match[1].str();
            fs::path target;
            // A name is tried against the root first, then against the including file's folder;
            // one that names no regular file in either place, such as a generated or system
            // header, is dropped.
            if (fs::is_regular_file(root / name)) {
                target = name;
            } else if (fs::is_regular_file(root / fs::path(file).parent_path() / name)) {
                target = fs::path(file).parent_path() / name;
            } else {
                continue;
            }
            // lexically_normal folds "." and ".." away: low/sub/a.cpp including "../../high/b.h"
            // is stored as high/b.h, so folderOf sees high.
            includes.push_back({file, number, target.lexically_normal().generic_string()});
        }
    }
    return includes;
}

/// The strongly connected parts of a graph with more than one node
/// (Tarjan): each a loop, its nodes sorted.
std::vector<std::vector<std::string>> loops(const std::map<std::string, std::set<std::string>>& graph)
{
    // index is the order of first visit, and low is the smallest index reachable through nodes
    // still on the stack; a node whose low equals its index is the root of one strongly connected
    // part.
    std::map<std::string, int> index;
    std::map<std::string, int> low;
    std::vector<std::string> stack;
    std::set<std::string> onStack;
    std::vector<std::vector<std::string>> found;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        index[node] = low[node] = next++;
        stack.push_back(node);
        onStack.insert(node);
        const auto edges = graph.find(node);
        if (edges != graph.end()) {
            for (const std::string& to : edges->second) {
                if (!index.count(to)) {
                    visit(to);
                    low[node] = std::min(low[node], low[to]);
                } else if (onStack.count(to)) {
                    // A target still on the stack belongs to the part being built, so its index
                    // bounds this node's low; visited targets off the stack belong to finished
                    // parts and are ignored.
                    low[node] = std::min(low[node], index[to]);
                }
            }
        }
        if (low[node] == index[node]) {
            std::vector<std::string> part;
            std::string member;
            // Pops the stack down to and including node; exactly these nodes make up node's part.
            do {
                member = stack.back();
                stack.pop_back();
                onStack.erase(member);
                part.push_back(member);
            } while (member != node);
            // Parts of one node are dropped, since check never adds an edge from a node to itself.
            if (part.size() > 1) {
                std::sort(part.begin(), part.end());
                found.push_back(part);
            }
        }
    };
    for (const auto& [node, edges] : graph) {
        if (!index.count(node)) {
            visit(node);
        }
    }
    return found;
}

/// One shortest loop through the first member of a strongly connected
/// part, each step with the first include that makes it:
/// "left -> right -> left (left/x.cpp:1 includes right/y.h; ...)".
std::string describeLoop(const std::string& kind, const std::vector<std::string>& members,
                         std::map<std::string, std::set<std::string>>& graph, const std::vector<Include>& includes,
                         const std::function<std::string(const std::string&)>& of)
{
    const std::set<std::string> inPart(members.begin(), members.end());
    const std::string& start = members.front();
    // Breadth first from start, within the part, until an edge leads back.
    std::map<std::string, std::string> cameFrom;
    // Example with left -> right and right -> left: the queue starts at left, right is reached
    // from left, and right's edge back to left sets last to right, giving left -> right -> left.
    std::vector<std::string> queue{start};
    std::string last;
    for (std::size_t i = 0; i < queue.size() && last.empty(); ++i) {
        for (const std::string& to : graph.at(queue[i])) {
            // The search stops at the first node, in breadth-first order, with an edge back to
            // start, so the loop found is one of the shortest through start.
            if (to == start) {
                last = queue[i];
                break;
            }
            // Only members of the part are followed, each once; cameFrom records the step that
            // reached each one so the path can be rebuilt.
            if (inPart.count(to) && !cameFrom.count(to)) {
                cameFrom[to] = queue[i];
                queue.push_back(to);
            }
        }
    }
    std::vector<std::string> path{start};
    // Walks back from last to start through cameFrom, inserting each node right after start so the
    // path reads forward.
    for (std::string node = last; node != start; node = cameFrom.at(node)) {
        path.insert(path.begin() + 1, node);
    }
    path.push_back(start);

    std::ostringstream out;
    out << kind << " loop: ";
    for (std::size_t i = 0; i < path.size(); ++i) {
        out << (i ? " -> " : "") << path[i];
    }
    out << " (";
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        // For each step, the first include in sorted order whose two ends map to the two nodes is
        // named; of is folderOf or moduleOf, matching the graph.
        for (const Include& include : includes) {
            if (of(include.from) == path[i] && of(include.to) == path[i + 1]) {
                out << (i ? "; " : "") << where(include) << " includes " << include.to;
                break;
            }
        }
    }
    out << ")";
    // The step that closes this loop is taken out, so that the part's
    // other loops, if any, are found next.
    graph[path[path.size() - 2]].erase(start);
    return out.str();
}

/// Every loop of graph, one report each, until none is left.
void reportLoops(const std::string& kind, std::map<std::string, std::set<std::string>> graph,
                 const std::vector<Include>& includes, const std::function<std::string(const std::string&)>& of,
                 std::vector<std::string>& faults)
{
    // graph is a copy, so the edges describeLoop removes never reach the caller. Every round
    // removes at least one edge from each part found, so the loop ends once no part is left.
    for (auto parts = loops(graph); !parts.empty(); parts = loops(graph)) {
        for (const auto& part : parts) {
            faults.push_back(describeLoop(kind, part, graph, includes, of));
        }
    }
}

} // namespace

std::vector<Level> readLevels(const fs::path& file)
{
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::vector<Level> levels;
    std::set<std::string> declared;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        // Cuts the line at the first '#'; with no '#', find returns npos and the whole line is
        // kept.
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        Level level;
        for (std::string folder; words >> folder;) {
            // declared spans the whole file, so a folder repeated on the same line or a later line
            // throws, naming the line of the repeat.
            if (!declared.insert(folder).second) {
                throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + folder +
                                         " is declared twice");
            }
            level.push_back(folder);
        }
        // Blank and comment-only lines give no level, so they do not shift the ranks of later
        // levels.
        if (!level.empty()) {
            levels.push_back(level);
        }
    }
    return levels;
}

std::vector<std::string> check(const fs::path& root, const std::vector<Level>& levels)
{
    // Each folder maps to the index of its level; peers share an index, so "base\nleft right\ntop"
    // ranks base 0, left and right 1, and top 2.
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        for (const std::string& folder : levels[i]) {
            rank[folder] = i;
        }
    }

    const std::vector<std::string> files = readFiles(root);
    const std::vector<Include> includes = readIncludes(root, files);
    std::vector<std::string> faults;
    std::set<std::string> undeclared;
    for (const std::string& file : files) {
        const std::string folder = folderOf(file);
        if (folder.empty()) {
            faults.push_back(file + ": lies directly in the root; move it into the folder of its role");
        } else if (!rank.count(folder) && undeclared.insert(folder).second) {
            faults.push_back(file + ": folder " + folder + "/ has no level: declare it in the LAYERS file");
        }
    }
    std::map<std::string, std::set<std::string>> folders;
    std::map<std::string, std::set<std::string>> modules;
    for (const Include& include : includes) {
        const std::string from = folderOf(include.from);
        const std::string to = folderOf(include.to);
        // Module edges are kept for every include whatever its folders, except within one module,
        // so a source including its own header forms no loop.
        if (moduleOf(include.from) != moduleOf(include.to)) {
            modules[moduleOf(include.from)].insert(moduleOf(include.to));
        }
        // Includes inside one folder, or touching a folder with no level, take no part in the
        // folder checks.
        if (from == to || !rank.count(from) || !rank.count(to)) {
            continue;
        }
        folders[from].insert(to);
        // With "low\nhigh", low/a.cpp including high/b.h compares 1 > 0 and is a fault. Peers have
        // equal ranks and pass here, but they still enter the folder graph, where a two-way pair
        // shows up as a loop.
        if (rank[to] > rank[from]) {
            faults.push_back(where(include) + ": " + from + "/ includes " + include.to + " of " + to +
                             "/, a higher level");
        }
    }
    // Faults come out in this order: placement, upward includes, folder loops, then module loops.
    reportLoops("folder", folders, includes, folderOf, faults);
    reportLoops("module", modules, includes, moduleOf, faults);
    return faults;
}

} // namespace layers
