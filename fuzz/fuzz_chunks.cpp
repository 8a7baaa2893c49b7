// The receive loop's byte rule, chunk by chunk, against a model written from
// the rule's consequences: the data of a chunk are its bytes before the first
// control byte, the echo is its last control byte, and an end marker anywhere
// in it ends the reception.
//
// Input: a sequence of records, each a length byte followed by that many chunk
// bytes (the last record may be cut short). A length of 0 is an empty chunk, as
// a wait that succeeds with no bytes waiting gives.
#include "chunk_model.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool IsControl(std::uint8_t byte) {
    return byte == '^' || byte == '$';
}

struct ModelChunk {
    std::vector<std::uint8_t> stored;
    char echo = 0;
    bool end = false;
};

ModelChunk Model(const std::vector<std::uint8_t>& chunk) {
    ModelChunk result;
    const auto firstControl = std::find_if(chunk.begin(), chunk.end(), IsControl);
    result.stored.assign(chunk.begin(), firstControl);
    const auto lastControl = std::find_if(chunk.rbegin(), chunk.rend(), IsControl);
    if (lastControl != chunk.rend())
        result.echo = static_cast<char>(*lastControl);
    result.end = std::find(chunk.begin(), chunk.end(), std::uint8_t{'$'}) != chunk.end();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> buffer;
    std::vector<char> echoes;
    bool endSeen = false;

    std::vector<std::uint8_t> modelBuffer;
    std::vector<char> modelEchoes;
    bool modelEnd = false;

    std::size_t position = 0;
    while (position < size && !endSeen) {
        const std::size_t length = std::min<std::size_t>(data[position], size - position - 1);
        ++position;
        // A heap block of exactly the chunk's size, so that a read past its end
        // is caught.
        const std::vector<std::uint8_t> chunk(data + position, data + position + length);
        position += length;

        const char control = model::ProcessChunk(chunk.data(), chunk.size(), buffer, endSeen);
        if (control != 0)
            echoes.push_back(control);

        const ModelChunk model = Model(chunk);
        modelBuffer.insert(modelBuffer.end(), model.stored.begin(), model.stored.end());
        if (model.echo != 0)
            modelEchoes.push_back(model.echo);
        modelEnd = model.end;

        // After every chunk, as the worker sees it before echoing and before
        // deciding whether to wait for more.
        FUZZ_CHECK(control == model.echo);
        FUZZ_CHECK(endSeen == modelEnd);
        FUZZ_CHECK(buffer == modelBuffer);
    }

    FUZZ_CHECK(echoes == modelEchoes);
    FUZZ_CHECK(endSeen == modelEnd);
    FUZZ_CHECK(buffer == modelBuffer);
    // Stored data never hold a control byte.
    FUZZ_CHECK(std::none_of(buffer.begin(), buffer.end(), IsControl));
    return 0;
}
