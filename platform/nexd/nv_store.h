// A persistent store of a device: one file in the board directory, cached in
// the process and re-read only when some process has replaced a store since
// the last look (the shared store generation moved) and this file changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/nexd/board_dir.h"
#include "platform/nexd/store_formats.h"

namespace vboard {

class PLATFORM_IMPORT NvStore {
public:
    // initial: the content of a store that does not exist yet (a new board).
    // The file is read and checked against format at once: in
    // StoreMode::Check a missing or damaged file throws, naming the file and
    // what was expected; in the other modes it gets the initial content.
    // inPlace: a store of at most one sector, rewritten in place (see
    // BoardDir::OverwriteSmallFile) and re-read whenever any store changed,
    // as its file keeps its inode and coarse times may not move.
    NvStore(BoardDir& dir, std::string name, std::vector<uint8_t> initial, StoreFormat format = {}, bool inPlace = false);

    // The current content. Throws when the file has gone missing or fails its
    // check since (the content read before is kept).
    [[nodiscard]] const std::vector<uint8_t>& Bytes();
    // Read-modify-write under the board lock; the file is replaced only when
    // change() altered the content. False when the file could not be written
    // (the cached content then stays as it was).
    bool Update(const std::function<void(std::vector<uint8_t>&)>& change);
    [[nodiscard]] const std::string& Name() const { return name_; }

private:
    void Refresh(bool force);

    struct Stamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    bool StampFile(Stamp* stamp) const;

    BoardDir& dir_;
    std::string name_;
    std::vector<uint8_t> initial_;
    StoreFormat format_;
    std::vector<uint8_t> bytes_;
    bool inPlace_;
    bool loaded_ = false;
    uint32_t seenGeneration_ = 0;
    Stamp stamp_;
};

} // namespace vboard
