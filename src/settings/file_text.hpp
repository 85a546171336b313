#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <utility>

namespace mivora {

// The bytes of a file read whole, into memory that is mapped and populated in one step: filling
// ordinary fresh memory costs one page fault per page, which for a long history is most of the
// time it takes to read.
class FileText {
public:
    // Room for `expected` bytes and one more, so that reading up to the end needs no growth.
    explicit FileText(std::size_t expected) : capacity_(std::max<std::size_t>(expected + 1, 4096)) {
        void* mapped = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(mapped);
    }
    FileText(FileText&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(other.size_),
          capacity_(other.capacity_) {}
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    FileText& operator=(FileText&&) = delete;
    ~FileText() {
        if (data_ != nullptr) ::munmap(data_, capacity_);
    }

    bool full() const { return size_ == capacity_; }
    // For a file that grew while it was read.
    void grow() {
        void* moved = ::mremap(data_, capacity_, capacity_ * 2, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(moved);
        capacity_ *= 2;
    }
    char* free_space() { return data_ + size_; }
    std::size_t free_size() const { return capacity_ - size_; }
    void filled(std::size_t count) { size_ += count; }

    std::string_view view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_;
};

} // namespace mivora
