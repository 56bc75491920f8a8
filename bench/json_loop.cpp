// Reads one JSON document COUNT times into a reused arena and renders it
// each time into a reused buffer, as event intake does. Made for instruction
// counts: run it under callgrind with two counts, and the difference
// divided by the difference of the counts is the cost of one parse and
// render without the start-up (the ablation table of docs/performance.md).
//
//   json_loop JSON_FILE COUNT

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: json_loop JSON_FILE COUNT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long count = std::strtol(argv[2], nullptr, 10);
    tervin::JsonArena arena;
    std::string rendered;
    std::size_t bytes = 0;
    for (long i = 0; i < count; ++i) {
        if (arena.read(text, tervin::Utf8Check::PerString)) {
            std::fprintf(stderr, "json_loop: %s is not accepted\n", argv[1]);
            return 1;
        }
        rendered.clear();
        tervin::append_json(rendered, arena.root());
        bytes += rendered.size();
    }
    return bytes == 0 && count > 0 ? 1 : 0;
}
