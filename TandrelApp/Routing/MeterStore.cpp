/*
 * Shared live meter levels with a registry of the meter views on screen. A timer polls a level
 * provider, blends each new peak with the decayed old level, and pushes the changed values to
 * listed views. Views join through addView() and get listed or unlisted as they go on or off
 * screen; each view keeps its own index in the list, so it can be removed in constant time.
 */
#include "TandrelApp/Routing/MeterStore.h"

#include <algorithm>

#include <QCoreApplication>

std::size_t std::hash<MeterKey>::operator()(const MeterKey& key) const noexcept {
    if (const auto* source = std::get_if<MeterKey::Source>(&key.value)) {
        return std::hash<UUID>{}(source->id);
    }
    // Device keys hash their uid, mixed with a fixed constant, while source keys use the UUID's
    // hash.
    return std::hash<std::string>{}(std::get<MeterKey::Device>(key.value).uid) ^ 0x9e3779b97f4a7c15ull;
}

MeterView::~MeterView() {
    if (store_) {
        store_->removeView(*this);
    }
}

void MeterView::setOnScreen(bool onScreen) {
    if (onScreen == onScreen_) {
        return;
    }
    onScreen_ = onScreen;
    // A view not attached to a store only records its visibility; addView() lists it later if it
    // is on screen.
    if (!store_) {
        return;
    }
    if (onScreen) {
        store_->list(*this);
    } else {
        store_->unlist(*this);
    }
}

QStringList MeterStore::defaultArguments() {
    return QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList{};
}

MeterStore::MeterStore(const QStringList& arguments) {
    // With this argument the timer never starts, so level() keeps returning 0.
    if (arguments.contains(QStringLiteral("--no-meters"))) {
        return;
    }
    timer_.setTimerType(Qt::PreciseTimer);
    // Integer division: for example, 30 polls per second gives a 33 ms interval.
    timer_.setInterval(1000 / pollsPerSecond);
    connect(&timer_, &QTimer::timeout, this, &MeterStore::tick);
    timer_.start();
}

MeterStore::~MeterStore() {
    // Views that outlive the store are marked unlisted, so their indices point at nothing.
    for (MeterView* view : onScreen_) {
        view->listed_ = MeterView::notListed;
    }
}

void MeterStore::addView(MeterView& view) {
    // Adding a view to its own store again changes nothing; a view in another store leaves that
    // store first.
    if (view.store_ == this) {
        return;
    }
    if (view.store_) {
        view.store_->removeView(view);
    }
    view.store_ = this;
    if (view.onScreen_) {
        list(view);
    }
}

void MeterStore::removeView(MeterView& view) {
    unlist(view);
    view.store_ = nullptr;
}

void MeterStore::list(MeterView& view) {
    if (view.listed_ == MeterView::notListed) {
        view.listed_ = onScreen_.size();
        onScreen_.push_back(&view);
    }
}

// The last view takes the place of the one that leaves, so thousands of meters go in linear time.
void MeterStore::unlist(MeterView& view) {
    // If the view leaving is the last one, it swaps with itself, and the pop then drops it.
    if (view.listed_ == MeterView::notListed) {
        return;
    }
    MeterView* last = onScreen_.back();
    onScreen_[view.listed_] = last;
    last->listed_ = view.listed_;
    onScreen_.pop_back();
    view.listed_ = MeterView::notListed;
}

float MeterStore::level(const MeterKey& key, int channel) const {
    auto entry = levels_.find(key);
    // A negative or out-of-range channel, or an unknown key, reads as silence.
    if (channel < 0 || entry == levels_.end() || static_cast<std::size_t>(channel) >= entry->second.size()) {
        return 0.0f;
    }
    return entry->second[static_cast<std::size_t>(channel)];
}

void MeterStore::tick() {
    if (!provider_) {
        return;
    }
    // Without a meter on screen the fan-outs keep their peaks, so the first visible poll shows them.
    if (onScreen_.empty()) {
        return;
    }
    Levels peaks = provider_();
    Levels next;
    next.reserve(peaks.size());
    for (auto& [key, values] : peaks) {
        auto old = levels_.find(key);
        for (std::size_t channel = 0; channel < values.size(); ++channel) {
            if (old != levels_.end() && channel < old->second.size()) {
                // Each channel shows the higher of its new peak and its old level scaled by
                // holdFactor, so a level falls off gradually instead of dropping at once.
                values[channel] = std::max(values[channel], old->second[channel] * holdFactor);
            }
        }
        next.emplace(key, std::move(values));
    }
    // Keys missing from this poll are dropped, because only polled keys go into the new table.
    levels_ = std::move(next);

    for (MeterView* view : onScreen_) {
        const float value = level(view->key(), view->channel());
        // Only views whose value changed are redrawn.
        if (value != view->value()) {
            view->setValue(value);
            view->redraw();
        }
    }
}
