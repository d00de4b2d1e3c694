// Any bytes as a model file. The reader must never read outside them, must
// leave the network alone when it refuses, must agree with its check-only
// twin, and anything it accepts must write back as the very same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "nn/model_file.h"
#include "nn/model_reader.h"
#include "nn/network.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_model_reader: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::span<const uint8_t> input(bytes, size);
    // A network that already holds a model, as in netmodel after an earlier read.
    Network net;
    if (!buildNetwork(net, parseModelSize("4"))) fail("no memory for the starting model");
    const std::vector<uint8_t> before = modelFileBytes(net);

    ModelShape shape;
    const ModelReadResult checked = checkModelBytes(input, shape);
    const ModelReadResult read = readModelBytes(input, net);
    if (checked.check != read.check || checked.offset != read.offset) fail("check and read disagree");
    if (read.check == ModelCheck::Passed) {
        if (modelFileBytes(net) != std::vector<uint8_t>(bytes, bytes + size)) fail("accepted bytes don't write back");
        if (modelFileSize(net) != size) fail("the size formula disagrees with the bytes");
    } else {
        if (modelFileBytes(net) != before) fail("a refused file changed the network");
        if (read.offset > size && read.check != ModelCheck::FileSize) fail("a failure beyond the bytes");
        if (describeModelReadResult(read).empty()) fail("a failure without a description");
    }
    releaseNetwork(net);
    return 0;
}
