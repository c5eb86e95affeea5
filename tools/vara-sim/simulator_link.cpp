/*
 * Runs calls, links and off-link frames as chains of timers on the event loop. A call alternates
 * attempts and listening gaps until a callee answers or the attempts run out. A link then cycles
 * through frame, turnaround, acknowledgement and turnaround, with `kick` choosing the next step
 * and acting only while the phase is Idle. Link timers carry an id rather than a pointer, and the
 * last side to leave cancels the pending timer before the link is erased. Each transmission is
 * opened with `tx_begin` and closed once with `tx_end`, after which its optional is reset.
 */
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "simulator.hpp"

namespace quillmere::sim {

namespace {

// Checked before a frame is appended, so a KISS output buffer can pass this limit by one encoded
// frame.
constexpr std::size_t kMaxKissOutput = 1 << 20;

// The speed of a CQ frame, the lowest level of the modem kind.
int cq_bps(Kind kind) {
    // Used only for the BITRATE lines; the air time of a CQ frame comes from `t_.cq_secs`.
    return kind == Kind::Hf ? 41 : 570;
}

// Bytes the frame occupies on the air: its zlib-compressed size when compression is on and
// helps, else its own size.
std::size_t air_size(const std::string& frame, int compression) {
    if (compression == 0 || frame.empty()) return frame.size();
    // `bound` goes in as the worst-case output size, so `compress2` has room enough, and comes
    // back as the real compressed size.
    uLongf bound = compressBound(static_cast<uLong>(frame.size()));
    std::string packed(bound, '\0');
    const int level = compression == 2 ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
                  reinterpret_cast<const Bytef*>(frame.data()), static_cast<uLong>(frame.size()),
                  level) != Z_OK) {
        return frame.size();
    }
    return std::min<std::size_t>(bound, frame.size());
}

}  // namespace

// Any modem that is not side 0 counts as side 1, so the caller must already know that `mi` belongs
// to this link.
int Simulator::side_of(const Link& link, int mi) const {
    return link.side[0] == mi ? 0 : 1;
}

// The pointer leads into the map and holds until that link is erased; adding other links does not
// move it.
Link* Simulator::link_of(int mi) {
    const int id = modems_[mi]->link;
    if (id < 0) return nullptr;
    auto found = links_.find(id);
    return found == links_.end() ? nullptr : &found->second;
}

// ---- calls

void Simulator::start_call(int mi, const std::string& src, const std::string& dst) {
    Modem& m = *modems_[mi];
    m.state = LinkState::Calling;
    m.call_src = src;
    m.call_dst = dst;
    m.attempt = 0;
    m.call_peer = -1;
    m.answering_for = -1;
    // The first attempt runs from the event loop, not inside this call. `attempt_start` raises the
    // counter, so that attempt is number 1.
    m.call_timer = loop_.after(0, [this, mi] { attempt_start(mi); });
}

// Takes the first match in modem order. A callee must be idle, listening, of the same kind and
// have a command connection; a silent caller reaches nobody.
int Simulator::find_callee(int mi) const {
    const Modem& caller = *modems_[mi];
    if (caller.silent) return -1;
    for (int i = 0; i < static_cast<int>(modems_.size()); ++i) {
        const Modem& c = *modems_[i];
        if (i == mi || c.kind != caller.kind || c.state != LinkState::Idle ||
            c.listen == Listen::Off || c.silent || !c.cmd.valid()) {
            continue;
        }
        if (std::find(c.calls.begin(), c.calls.end(), caller.call_dst) != c.calls.end()) return i;
    }
    return -1;
}

void Simulator::attempt_start(int mi) {
    Modem& m = *modems_[mi];
    ++m.attempt;
    const int callee = find_callee(mi);
    std::vector<int> participants{mi};
    if (callee >= 0) participants.push_back(callee);
    m.call_tx = tx_begin(mi, participants);
    m.call_timer = loop_.after(t_.attempt_secs, [this, mi] { attempt_end(mi); });
}

void Simulator::attempt_end(int mi) {
    Modem& m = *modems_[mi];
    tx_end(*m.call_tx);
    m.call_tx.reset();
    // Looked up afresh, because the modem found at the start of the attempt may have stopped
    // listening or become busy since.
    const int callee = find_callee(mi);
    if (callee >= 0) {
        Modem& c = *modems_[callee];
        send_line(callee, "PENDING");
        send_line(mi, "PENDING");
        // Leaving Idle hides the callee from `find_callee`, so a second caller cannot claim it
        // while it answers.
        c.state = LinkState::Calling;
        c.answering_for = mi;
        m.call_peer = callee;
        c.call_tx = tx_begin(callee, {callee, mi});
        // The timer of the answer belongs to the caller. The callee only holds `call_tx` and
        // `answering_for`, which `answer_end` checks to see whether it is still there.
        m.call_timer = loop_.after(t_.attempt_secs, [this, mi, callee] { answer_end(mi, callee); });
        return;
    }
    next_attempt_or_give_up(mi);
}

void Simulator::next_attempt_or_give_up(int mi) {
    Modem& m = *modems_[mi];
    // With 2 attempts and no answer, attempt 1 ends with 1 < 2 and a gap leads to attempt 2; that
    // ends with 2 < 2 false, so one more gap leads to DISCONNECTED. The whole call lasts four
    // times `attempt_secs`.
    const int attempts = m.retries > 0 ? m.retries : options_.retries;
    if (m.attempt < attempts) {
        m.call_timer = loop_.after(t_.attempt_secs, [this, mi] { attempt_start(mi); });
        return;
    }
    // The last attempt has its listening gap too; the call is given up after it.
    m.call_timer = loop_.after(t_.attempt_secs, [this, mi] {
        modems_[mi]->state = LinkState::Idle;
        send_line(mi, "DISCONNECTED");
    });
}

void Simulator::answer_end(int mi, int callee) {
    Modem& m = *modems_[mi];
    Modem& c = *modems_[callee];
    m.call_peer = -1;
    // False when the callee was cancelled during its answer; its transmission has then already
    // been ended and must not be ended again.
    if (c.answering_for == mi) {
        tx_end(*c.call_tx);
        c.call_tx.reset();
        c.answering_for = -1;
        c.state = LinkState::Idle;
        establish(mi, callee);
        return;
    }
    // The callee gave up while answering: the caller goes on calling.
    next_attempt_or_give_up(mi);
}

void Simulator::cancel_call(int mi, bool notify) {
    Modem& m = *modems_[mi];
    if (m.state != LinkState::Calling) return;
    // Must be cancelled before `call_tx` is reset, since `attempt_end` dereferences it.
    loop_.cancel(m.call_timer);
    if (m.call_tx) {
        tx_end(*m.call_tx);
        m.call_tx.reset();
    }
    m.state = LinkState::Idle;
    if (m.answering_for >= 0) {
        // An answering callee that stops: its caller's timer finds it gone.
        m.answering_for = -1;
        // An answering callee never gets DISCONNECTED here, even with `notify` set.
        return;
    }
    if (m.call_peer >= 0) {
        Modem& c = *modems_[m.call_peer];
        // The callee may have given up by itself and even be answering another caller by now; that
        // other call must stay untouched.
        if (c.answering_for == mi) {
            if (c.call_tx) {
                tx_end(*c.call_tx);
                c.call_tx.reset();
            }
            c.answering_for = -1;
            c.state = LinkState::Idle;
            send_line(m.call_peer, "CANCELPENDING");
        }
        m.call_peer = -1;
    }
    if (notify) send_line(mi, "DISCONNECTED");
}

void Simulator::establish(int caller, int callee) {
    const int id = next_link_++;
    Link& link = links_[id];
    link.side = {caller, callee};
    link.last_heard = {util::now(), util::now()};
    Modem& a = *modems_[caller];
    // The caller's bandwidth sets the rate for both directions.
    link.rate = link_rate(options_, a.kind, a.bandwidth);
    // A rate of 100.7 over 4 seconds gives 402 bytes. The floor of 1 keeps a very slow link from
    // sending empty frames forever.
    link.frame_bytes =
        static_cast<std::size_t>(std::max(1.0, std::floor(link.rate * t_.frame_secs)));
    const std::string bw = a.kind == Kind::Hf ? std::to_string(a.bandwidth) : "NARROW";
    const std::string line = fmt::format("CONNECTED {} {} {}", a.call_src, a.call_dst, bw);
    for (const int mi : link.side) {
        Modem& m = *modems_[mi];
        m.state = LinkState::Linked;
        m.link = id;
        m.queue.clear();
        m.head = 0;
        m.unacked = 0;
        m.owes_ack = false;
        m.closing = false;
        send_line(mi, line);
        send_line(mi, "LINK REGISTERED");
        send_line(mi, "ENCRYPTION DISABLED");
    }
    kick(id);
}

// ---- links

void Simulator::end_link_side(int link_id, int k, bool notify) {
    auto found = links_.find(link_id);
    if (found == links_.end()) return;
    Link& link = found->second;
    // Makes a second call for the same side harmless, which `end_link` relies on when one side has
    // already left.
    if (!link.present[k]) return;
    const int mi = link.side[k];
    Modem& m = *modems_[mi];
    if (link.tx && link.tx->sender == mi) {
        // The own transmission is cut short; the other side never gets that frame.
        loop_.cancel(link.timer);
        tx_end(*link.tx);
        link.tx.reset();
        link.frame.clear();
        link.phase = Link::Phase::Gap;
        link.timer = loop_.after(t_.turnaround_secs, [this, link_id] { gap(link_id); });
    }
    loop_.cancel(link.timeout_timer[k]);
    link.present[k] = false;
    m.state = LinkState::Idle;
    m.link = -1;
    m.queue.clear();
    m.head = 0;
    m.unacked = 0;
    m.owes_ack = false;
    m.closing = false;
    update_events(m.data, data_wanted(m));
    if (notify) send_line(mi, "DISCONNECTED");
    // The remaining side is not told. It stays linked until it has heard nothing for
    // `peer_timeout_secs`.
    if (link.present[1 - k]) {
        arm_timeout(link_id, 1 - k);
        return;
    }
    // `frame_end` and `ack_end` use `links_.at`, which throws for an erased id, so no timer may
    // outlive the link.
    loop_.cancel(link.timer);
    if (link.tx) tx_end(*link.tx);
    links_.erase(found);
}

void Simulator::end_link(int link_id) {
    end_link_side(link_id, 0, true);
    end_link_side(link_id, 1, true);
}

void Simulator::arm_timeout(int link_id, int k) {
    auto found = links_.find(link_id);
    if (found == links_.end()) return;
    Link& link = found->second;
    const int other = 1 - k;
    const bool unheard = !link.present[other] || modems_[link.side[other]]->silent;
    loop_.cancel(link.timeout_timer[k]);
    link.timeout_timer[k] = 0;
    if (!unheard || !link.present[k]) return;
    // Counted from the last time the other side was heard, not from now, so arming again does not
    // prolong the wait. Heard at 10 s with a timeout of 30 s, the link ends at 40 s even if the
    // peer falls silent at 25 s.
    const util::Instant when = util::after(link.last_heard[k], t_.peer_timeout_secs);
    link.timeout_timer[k] = loop_.at(when, [this, link_id, k] {
        auto again = links_.find(link_id);
        if (again == links_.end()) return;
        Link& l = again->second;
        l.timeout_timer[k] = 0;
        // The peer may have been heard again in the meantime; then `arm_timeout` sets a later time
        // or leaves the timer off.
        const bool still = !l.present[1 - k] || modems_[l.side[1 - k]]->silent;
        if (still && util::now() >= util::after(l.last_heard[k], t_.peer_timeout_secs)) {
            end_link_side(link_id, k, true);
        } else {
            arm_timeout(link_id, k);
        }
    });
}

bool Simulator::can_send_frame(const Link& link, int k) const {
    if (!link.present[k] || !link.present[1 - k]) return false;
    const Modem& m = *modems_[link.side[k]];
    const Modem& peer = *modems_[link.side[1 - k]];
    // `unacked` allows one frame in flight per side: the next waits for the acknowledgement.
    if (m.silent || m.unsent() == 0 || m.unacked > 0 || util::now() < m.stall_until) return false;
    // Holds the sender back while the receiving host reads too slowly. With frames of 1000 bytes,
    // sending stops at a backlog of 66536, so one more frame brings it to 67535 at most.
    return peer.data.out.size() + peer.late_bytes < link.frame_bytes + 65536;
}

void Simulator::kick(int link_id) {
    auto found = links_.find(link_id);
    if (found == links_.end()) return;
    Link& link = found->second;
    if (link.phase != Link::Phase::Idle) return;
    // Bytes the hosts have written count before anything is decided (a DISCONNECT must not
    // overtake data written before it).
    draining_ = true;
    for (int k = 0; k < 2; ++k) {
        if (link.present[k]) on_readable(link.side[k], 1);
    }
    draining_ = false;
    for (int k = 0; k < 2; ++k) {
        if (!link.present[k]) continue;
        Modem& m = *modems_[link.side[k]];
        // Acknowledgements go before disconnecting and new data, because the other side can
        // neither send its next frame nor finish closing without them. A silent modem keeps its
        // debt for later.
        if (!m.owes_ack) continue;
        if (!link.present[1 - k]) {
            m.owes_ack = false;
        } else if (!m.silent) {
            start_ack(link_id, k);
            return;
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (!link.present[k]) continue;
        Modem& m = *modems_[link.side[k]];
        // A closing side first gets its whole buffer sent and acknowledged.
        if (m.closing && m.unsent() == 0 && m.unacked == 0) {
            link.phase = Link::Phase::Disc;
            link.timer = loop_.after(t_.disconnect_secs, [this, link_id] { end_link(link_id); });
            return;
        }
    }
    // When both sides have data they take turns; when only one has, the second pass of the loop
    // lets it send again. If neither can send, the phase stays Idle until something calls `kick`
    // again.
    for (const int k : {link.next, 1 - link.next}) {
        if (can_send_frame(link, k)) {
            link.next = 1 - k;
            start_frame(link_id, k);
            return;
        }
    }
}

void Simulator::start_frame(int link_id, int k) {
    Link& link = links_.at(link_id);
    const int mi = link.side[k];
    Modem& m = *modems_[mi];
    const std::size_t n = std::min(m.unsent(), link.frame_bytes);
    link.frame.assign(m.queue, m.head, n);
    m.head += n;
    if (m.head == m.queue.size()) {
        m.queue.clear();
        // Compacts only when over half the buffer is spent, so fewer bytes are moved than dropped.
        // Of 1000 bytes, a head of 300 stays, while a head of 600 removes those and moves 400.
        m.head = 0;
    } else if (m.head > m.queue.size() / 2) {
        m.queue.erase(0, m.head);
        m.head = 0;
    }
    m.unacked = n;
    update_events(m.data, data_wanted(m));
    // The rate is the net rate of a long transfer: the frame's own air time leaves room for the
    // turnarounds and the acknowledgement that belong to it.
    const double air = static_cast<double>(air_size(link.frame, m.compression)) / link.rate;
    const double overhead = 2 * t_.turnaround_secs + t_.ack_secs;
    // With 4 s of air, turnarounds of 0.2 s and an acknowledgement of 0.6 s, the frame is keyed
    // for 3 s and the whole cycle takes 4 s. Short frames keep at least a fifth of their air time.
    const double secs = std::max(air - overhead, air * 0.2);
    link.phase = Link::Phase::Frame;
    link.tx = tx_begin(mi, {link.side[0], link.side[1]});
    link.timer = loop_.after(secs, [this, link_id, k] { frame_end(link_id, k); });
}

void Simulator::frame_end(int link_id, int k) {
    Link& link = links_.at(link_id);
    tx_end(*link.tx);
    link.tx.reset();
    const int other = 1 - k;
    // With the receiver gone the bytes are lost and `unacked` stays set, so the sender waits for
    // its timeout.
    if (link.present[other]) {
        const int ri = link.side[other];
        Modem& r = *modems_[ri];
        deliver(ri, std::move(link.frame));
        send_line(ri, sn_text(ri));
        send_line(ri, bitrate_text(ri, false, link.rate));
        r.owes_ack = true;
        link.last_heard[other] = util::now();
    }
    link.frame.clear();
    link.phase = Link::Phase::Gap;
    link.timer = loop_.after(t_.turnaround_secs, [this, link_id] { gap(link_id); });
}

void Simulator::start_ack(int link_id, int k) {
    Link& link = links_.at(link_id);
    link.phase = Link::Phase::Ack;
    link.tx = tx_begin(link.side[k], {link.side[0], link.side[1]});
    link.timer = loop_.after(t_.ack_secs, [this, link_id, k] { ack_end(link_id, k); });
}

void Simulator::ack_end(int link_id, int k) {
    Link& link = links_.at(link_id);
    tx_end(*link.tx);
    link.tx.reset();
    if (link.present[k]) modems_[link.side[k]]->owes_ack = false;
    const int other = 1 - k;
    if (link.present[other]) {
        const int si = link.side[other];
        Modem& s = *modems_[si];
        // Bytes the host has already written count in the report.
        on_readable(si, 1);
        s.unacked = 0;
        link.last_heard[other] = util::now();
        send_line(si, sn_text(si));
        send_line(si, fmt::format("BUFFER {}", s.unsent()));
        send_line(si, bitrate_text(si, true, link.rate));
    }
    link.phase = Link::Phase::Gap;
    link.timer = loop_.after(t_.turnaround_secs, [this, link_id] { gap(link_id); });
}

void Simulator::gap(int link_id) {
    auto found = links_.find(link_id);
    if (found == links_.end()) return;
    found->second.phase = Link::Phase::Idle;
    kick(link_id);
}

void Simulator::deliver(int mi, std::string bytes) {
    Modem& m = *modems_[mi];
    // Older held bytes force queuing even with the delay now at zero, or new bytes would overtake
    // them.
    if (m.faults.late_data_secs <= 0 && m.late_data.empty()) {
        write_to(m.data, bytes);
        return;
    }
    // Held bytes keep their order, also when the delay was shortened meanwhile.
    util::Instant due = util::deadline_in(m.faults.late_data_secs);
    // Bytes held until 10 s, then a delay cut to 2 s at 3 s: the new bytes would be due at 5 s and
    // are moved to 10 s.
    if (!m.late_data.empty()) due = std::max(due, m.late_data.back().due);
    m.late_bytes += bytes.size();
    m.late_data.push_back(LateBytes{due, std::move(bytes)});
    // One timer serves the whole queue; `deliver_late` arms it again for the next entry.
    if (m.late_data.size() == 1) loop_.at(due, [this, mi] { deliver_late(mi); });
}

void Simulator::deliver_late(int mi) {
    Modem& m = *modems_[mi];
    const util::Instant now = util::now();
    while (!m.late_data.empty() && m.late_data.front().due <= now) {
        m.late_bytes -= m.late_data.front().bytes.size();
        write_to(m.data, m.late_data.front().bytes);
        m.late_data.pop_front();
    }
    if (!m.late_data.empty()) loop_.at(m.late_data.front().due, [this, mi] { deliver_late(mi); });
    // The backlog that `can_send_frame` checks may have shrunk, so a sender held back gets another
    // try. Held bytes are written out even when the link has ended.
    if (m.link >= 0) kick(m.link);
}

void Simulator::take_data(int mi, std::string_view bytes) {
    Modem& m = *modems_[mi];
    if (m.state != LinkState::Linked) return;
    const std::size_t start = m.queue.size();
    m.queue.append(bytes);
    // With 100 bytes taken so far and an offset of 105, a chunk of 10 has its byte at index 5
    // changed, once.
    if (m.corrupt_at && *m.corrupt_at >= m.taken && *m.corrupt_at < m.taken + bytes.size()) {
        char& b = m.queue[start + static_cast<std::size_t>(*m.corrupt_at - m.taken)];
        b = static_cast<char>(b ^ static_cast<char>(m.corrupt_mask));
        m.corrupt_at.reset();
    }
    m.taken += bytes.size();
    if (options_.buffer_on_write) send_line(mi, fmt::format("BUFFER {}", m.unsent() + m.unacked));
    // While draining, `kick` is already running and will look at the new bytes itself.
    if (draining_ || m.link < 0) return;
    Link& link = links_.at(m.link);
    if (link.phase == Link::Phase::Disc) {
        // Bytes written after DISCONNECT still go out before the link ends.
        loop_.cancel(link.timer);
        // `closing` stays set, so `kick` starts the full disconnect delay again once these bytes
        // are acknowledged.
        link.phase = Link::Phase::Idle;
    }
    kick(m.link);
}

// ---- off-link transmissions

bool Simulator::hears_cq(int mi) const {
    const Modem& m = *modems_[mi];
    return m.state == LinkState::Idle && m.listen == Listen::Cq;
}

void Simulator::start_cq(int mi, const std::string& call, const std::string& bw) {
    Modem& m = *modems_[mi];
    send_line(mi, "PENDING");
    // A modem that decodes the frame reports its speed before the busy channel.
    m.cq_hearers.clear();
    if (!m.silent) {
        for (int i = 0; i < static_cast<int>(modems_.size()); ++i) {
            if (i == mi || modems_[i]->kind != m.kind || !hears_cq(i)) continue;
            m.cq_hearers.push_back(i);
            send_line(i, fmt::format("BITRATE (1)  {} bps RX", cq_bps(m.kind)));
        }
    }
    m.cq_tx = tx_begin(mi, {mi});
    const std::string heard = fmt::format("CQFRAME {} {}", call, bw);
    loop_.after(t_.cq_secs, [this, mi, heard] { cq_end(mi, heard); });
}

void Simulator::cq_end(int mi, const std::string& heard) {
    Modem& m = *modems_[mi];
    send_line(mi, fmt::format("BITRATE (1)  {} bps TX", cq_bps(m.kind)));
    for (const int i : m.cq_hearers) {
        // The hearers were chosen when the frame began; one that has since stopped listening or
        // started a call gets nothing.
        if (!hears_cq(i)) continue;
        send_line(i, sn_text(i));
        send_line(i, heard);
    }
    m.cq_hearers.clear();
    // Held before the frame's own transmission ends, so the transmitter stays keyed without a
    // break.
    if (m.faults.stuck_cq > 0) hold_keyed(mi, m.faults.stuck_cq);
    tx_end(*m.cq_tx);
    m.cq_tx.reset();
    send_line(mi, "CANCELPENDING");
}

void Simulator::on_kiss_frame(int mi, const std::string& frame) {
    Modem& m = *modems_[mi];
    // The modem sends UI frames only, and holds a short queue of them.
    if (!is_ax25_ui(frame) || m.kiss_out.size() >= 32) return;
    m.kiss_out.push_back(frame);
    kiss_next(mi);
}

void Simulator::kiss_next(int mi) {
    Modem& m = *modems_[mi];
    // One KISS frame is on the air at a time; `kiss_end` calls back here for the next.
    if (m.kiss_tx || m.kiss_out.empty()) return;
    std::string frame = std::move(m.kiss_out.front());
    m.kiss_out.pop_front();
    m.kiss_tx = tx_begin(mi, {mi});
    const double secs = t_.kiss_secs + static_cast<double>(frame.size()) / options_.rate;
    loop_.after(secs, [this, mi, frame = std::move(frame)] { kiss_end(mi, frame); });
}

void Simulator::kiss_end(int mi, const std::string& frame) {
    Modem& m = *modems_[mi];
    const std::string heard = options_.kiss_keep_cr ? frame : clear_cr_bits(frame);
    const std::string encoded = kiss_encode(heard);
    for (const int i : m.kiss_tx->bystanders) {
        Modem& r = *modems_[i];
        // Other kinds of modem only noticed a busy channel and decode nothing.
        if (r.kind != Kind::Fm) continue;
        send_line(i, sn_text(i));
        // A KISS host that reads nothing loses frames rather than growing our memory.
        if (r.kiss.out.size() < kMaxKissOutput) write_to(r.kiss, encoded);
    }
    if (m.faults.stuck_kiss > 0) hold_keyed(mi, m.faults.stuck_kiss);
    tx_end(*m.kiss_tx);
    // Must come before `kiss_next`, which does nothing while `kiss_tx` is set.
    m.kiss_tx.reset();
    kiss_next(mi);
}

}  // namespace quillmere::sim
