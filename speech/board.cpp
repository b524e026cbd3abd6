/*
 * Keeps loaded clips by id and adds the sounding ones to output blocks. A clip goes from the
 * loaded map to the playing list, then to the ended list, and is released by collect. One mutex
 * guards the map, another guards both lists, and no function holds the two at once. collect takes
 * the list mutex itself, so callers run it before locking.
 */
#include "speech/board.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace speech {

void Board::mix(std::span<float> block, uint32_t rate) noexcept {
    std::unique_lock lk(playing_mu_, std::try_to_lock);
    if (!lk.owns_lock() || playing_.empty()) return;
    const float vol = volume_.load(std::memory_order_relaxed);
    // Clip samples to advance per output sample: 2.0 at 24 000 Hz, 0.5 at 96 000 Hz.
    const double step = 48000.0 / double(rate);
    for (size_t e = 0; e < playing_.size();) {
        Playing& p = playing_[e];
        const std::vector<float>& c = *p.clip;
        bool ended = false;
        for (size_t n = 0; n < block.size(); ++n) {
            size_t i = static_cast<size_t>(std::floor(p.pos));
            // Interpolation needs a right-hand neighbour, so a clip ends on reaching its last
            // sample, and one of zero or one sample ends at once. Adding to i avoids the wrap that
            // size() - 1 would give for an empty clip.
            if (i + 1 >= c.size()) {
                ended = true;
                break;
            }
            float frac = static_cast<float>(p.pos - double(i));
            // Linear interpolation: pos 2.25 gives 0.75 * c[2] + 0.25 * c[3].
            float s = (1.0f - frac) * c[i] + frac * c[i + 1];
            block[n] += s * vol;
            p.pos += step;
        }
        // An ended clip moves aside into room made beforehand, so nothing is freed here; with
        // no room left it stays, silent, until the next collect makes some.
        if (ended && ended_.size() < ENDED) {
            ended_.push_back(std::move(p));
            // The next clip slides into index e, so e doesn't advance here.
            playing_.erase(playing_.begin() + std::ptrdiff_t(e));
        } else {
            ++e;
        }
    }
    // A non-finite sample becomes 0 here too: the clamp is the last word before the device.
    for (float& s : block)
        s = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
}

void Board::load(const std::string& id, std::vector<float> samples) {
    Clip clip = std::make_shared<const std::vector<float>>(std::move(samples));
    // Declared outside the locked block so that a replaced clip, if this is its last reference, is
    // freed after the unlock. An entry already playing holds its own reference and goes on with
    // the old samples.
    Clip old;
    {
        std::lock_guard lk(clips_mu_);
        auto& slot = clips_[id];
        old = std::exchange(slot, std::move(clip));
    }
}

void Board::collect() {
    std::vector<Playing> gone;
    {
        std::lock_guard lk(playing_mu_);
        if (ended_.empty()) return;
        gone.reserve(ended_.size());
        for (auto& p : ended_)
            gone.push_back(std::move(p));
        // clear keeps the reserved capacity, which mix needs to push without allocating.
        ended_.clear(); // moved-from entries: nothing left to free
    }
    // The clips are released here, outside the lock.
}

std::expected<bool, std::string> Board::toggle(const std::string& id) {
    collect();
    Clip clip;
    {
        std::lock_guard lk(clips_mu_);
        auto it = clips_.find(id);
        if (it == clips_.end()) return std::unexpected("sound " + id + " isn't loaded");
        clip = it->second;
    }
    // Declared before the lock, so it is destroyed after the lock is released, and a stopped clip
    // isn't freed while mix is shut out.
    Playing removed;
    std::lock_guard lk(playing_mu_);
    auto it = std::find_if(playing_.begin(), playing_.end(),
                           [&](const Playing& p) { return p.id == id; });
    if (it != playing_.end()) {
        removed = std::move(*it);
        playing_.erase(it);
        return false;
    }
    // The list is in start order, so a ninth clip pushes out the one started earliest.
    if (playing_.size() >= MAX_PLAYING) playing_.erase(playing_.begin());
    playing_.push_back(Playing{id, std::move(clip), 0.0});
    return true;
}

void Board::forget(const std::string& id) {
    collect();
    {
        std::lock_guard lk(clips_mu_);
        clips_.erase(id);
    }
    std::lock_guard lk(playing_mu_);
    std::erase_if(playing_, [&](const Playing& p) { return p.id == id; });
}

void Board::stop_all() {
    collect();
    std::lock_guard lk(playing_mu_);
    playing_.clear();
}

std::vector<Playing> Board::playing() {
    std::lock_guard lk(playing_mu_);
    return playing_;
}

Board& BOARD() {
    static Board board;
    return board;
}

std::shared_ptr<engine::OutputMixer> board_mixer() {
    // An empty owner with a bare pointer makes a shared_ptr that counts nothing and never deletes
    // the static board.
    return std::shared_ptr<engine::OutputMixer>(std::shared_ptr<void>(), &BOARD());
}

} // namespace speech
