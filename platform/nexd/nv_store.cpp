#include "platform/nexd/nv_store.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

namespace vboard {

NvStore::NvStore(BoardDir& dir, std::string name, std::vector<uint8_t> initial, StoreFormat format, bool inPlace)
    : dir_(dir)
    , name_(std::move(name))
    , initial_(std::move(initial))
    , format_(std::move(format))
    , inPlace_(inPlace)
{
    Refresh(true);
}

bool NvStore::StampFile(Stamp* stamp) const
{
#if defined(_WIN32)
    // No inode numbers or nanosecond times in Windows' stat(): the file's
    // volume, index and last write time tell the same.
    FileIdentity identity {};
    if (!GetFileIdentity((dir_.Path() / name_).c_str(), &identity))
        return false;
    *stamp = Stamp {identity.device, identity.index, identity.size, identity.mtimeNs};
    return true;
#else
    struct stat st {};
    if (::stat((dir_.Path() / name_).c_str(), &st) != 0)
        return false;
    stamp->device = st.st_dev;
    stamp->inode = st.st_ino;
    stamp->size = static_cast<uint64_t>(st.st_size);
    stamp->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
#endif
}

void NvStore::Refresh(bool force)
{
    // Read the generation before the file: a replacement that races with the
    // read bumps it again and is picked up next time.
    const uint32_t generation = SharedLoad(dir_.Header().storeGeneration);
    if (loaded_ && !force && generation == seenGeneration_)
        return;
    Stamp stamp;
    std::optional<std::vector<uint8_t>> bytes;
    std::optional<std::string> damage;
    if (StampFile(&stamp)) {
        seenGeneration_ = generation;
        if (loaded_ && stamp == stamp_ && !inPlace_)
            return;
        bytes = dir_.ReadFile(name_);
        if (!bytes)
            damage = "it cannot be read";
        else if (format_.check)
            damage = format_.check(*bytes);
        if (!damage) {
            bytes_ = std::move(*bytes);
            stamp_ = stamp;
            loaded_ = true;
            return;
        }
    }
    // A store without factory content (a variable made later) that is
    // missing simply does not exist yet.
    if (!damage && initial_.empty() && !bytes) {
        bytes_.clear();
        loaded_ = true;
        seenGeneration_ = generation;
        stamp_ = {};
        return;
    }
    // Missing or damaged. A board being created or repaired gets the initial
    // content, written out so that it can be inspected (and so every process
    // starts the same); any other open refuses to guess.
    BoardDir::Lock lock(dir_);
    if (dir_.Mode() == StoreMode::Check)
        throw std::runtime_error(StoreProblem(name_, damage, format_.expected));
    std::string error;
    if (initial_.empty() && damage) {
        // A store with no factory content (a variable made later) goes.
        dir_.RemoveFile(name_);
    } else if (!dir_.WriteFile(name_, initial_, &error)) {
        throw std::runtime_error(error);
    }
    if (dir_.Mode() == StoreMode::Repair)
        dir_.NoteRepaired(name_ + ": " + (damage ? *damage : std::string("missing")));
    bytes_ = initial_;
    loaded_ = true;
    seenGeneration_ = SharedLoad(dir_.Header().storeGeneration);
    StampFile(&stamp_);
}

const std::vector<uint8_t>& NvStore::Bytes()
{
    Refresh(false);
    return bytes_;
}

bool NvStore::Update(const std::function<void(std::vector<uint8_t>&)>& change)
{
    BoardDir::Lock lock(dir_);
    Refresh(false);
    std::vector<uint8_t> next = bytes_;
    change(next);
    if (next == bytes_)
        return true;
    std::string error;
    if (!(inPlace_ ? dir_.OverwriteSmallFile(name_, next, &error) : dir_.WriteFile(name_, next, &error))) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return false;
    }
    bytes_ = std::move(next);
    StampFile(&stamp_);
    // Under the lock nobody else replaced a store since our refresh, so the
    // only change behind the new generation is our own.
    seenGeneration_ = SharedLoad(dir_.Header().storeGeneration);
    return true;
}

} // namespace vboard
