#include "disk/geos_convert.h"

#include <cstring>

namespace cli {

namespace {

constexpr size_t kPiece = 254;
constexpr int kInfoTrack = 0x15;
constexpr int kStructure = 0x17;
constexpr int kGeosType = 0x18;
const char kSignature[] = "PRG formatted GEOS file V1.0";

const uint8_t* Bytes(const DiskModel& model, int block) { return model.image.data() + size_t(block) * 256; }

void AppendPiece(const uint8_t* block, std::vector<uint8_t>* out) { out->insert(out->end(), block + 2, block + 256); }

}  // namespace

bool IsConvertForm(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2 * kPiece) return false;
    const char* text = reinterpret_cast<const char*>(bytes.data()) + 30;
    return std::memcmp(text, "PRG formatted GEOS file", 23) == 0 || std::memcmp(text, "SEQ formatted GEOS file", 23) == 0;
}

bool LooksLikeVlir(const uint8_t* slot) { return slot[kGeosType] != 0 && slot[kStructure] == 1; }

std::string ConvertForm(const DiskModel& model, const ModelEntry& entry, std::vector<uint8_t>* out) {
    out->clear();
    const ModelEntry& file = model.Source(entry);
    if (file.structure != Structure::kGeosVlir) return "not a GEOS VLIR file";
    if (!file.damage.empty()) return "the file's block chain is damaged: " + file.damage;
    if (file.crossLinked) return "the file's blocks run into another file's";
    if (file.Unknown()) return "block " + BlockText(file.unreadableAt) + " cannot be read";
    int info = BlockOf(file.raw[kInfoTrack], file.raw[kInfoTrack + 1]);
    int index = BlockOf(file.track, file.sector);
    if (info < 0 || index < 0) return "the file's info block or index is outside the disk";

    std::vector<uint8_t> signature(kPiece, 0);
    std::memcpy(signature.data(), entry.raw + 2, 30);
    std::memcpy(signature.data() + 30, kSignature, sizeof kSignature - 1);
    out->insert(out->end(), signature.begin(), signature.end());
    AppendPiece(Bytes(model, info), out);

    // The record block, then each record's data.
    std::vector<uint8_t> records(kPiece, 0);
    std::vector<uint8_t> data;
    const uint8_t* pairs = Bytes(model, index) + 2;
    size_t lastEnd = 0;  // where the last record's data ends, unpadded
    for (int i = 0; i < 127; ++i) {
        uint8_t track = pairs[2 * i], sector = pairs[2 * i + 1];
        records[size_t(2 * i)] = track;
        records[size_t(2 * i + 1)] = sector;
        if (track == 0) {
            if (sector == 0) break;
            continue;
        }
        std::vector<int> chain;
        for (int block = BlockOf(track, sector); block >= 0;) {
            chain.push_back(block);
            const uint8_t* bytes = Bytes(model, block);
            if (bytes[0] == 0 || chain.size() > 683) break;
            block = BlockOf(bytes[0], bytes[1]);
        }
        const uint8_t* last = Bytes(model, chain.back());
        records[size_t(2 * i)] = uint8_t(chain.size());
        records[size_t(2 * i + 1)] = last[1];
        for (int block : chain) AppendPiece(Bytes(model, block), &data);
        lastEnd = data.size() - kPiece + (last[1] >= 1 ? size_t(last[1] - 1) : 0);
    }
    out->insert(out->end(), records.begin(), records.end());
    data.resize(lastEnd);
    out->insert(out->end(), data.begin(), data.end());
    return "";
}

}  // namespace cli
