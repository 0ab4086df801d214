#!/usr/bin/env python3
"""Splits each HTTP request's time on loopback into the server's part and the client's.

  bench/request_split.sh PORT CMD...   captures the traffic to PORT while CMD runs, then prints this

From `tcpdump -n -tt` lines (read from the file given, or standard input): per connection,
"server" is the time from the request's first byte to the answer's first byte, "client" the
time from the answer's last byte to the next request. Also: how long 0, 1, 2... requests were
outstanding at once, and the requests per connection. One request at a time per connection
(HTTP/1.1 without pipelining) is assumed.
"""
import collections
import re
import sys

LINE = re.compile(r"(\d+\.\d+) IP 127\.\d+\.\d+\.\d+\.(\d+) > 127\.\d+\.\d+\.\d+\.(\d+): .*length (\d+)")


def summary(values):
    if not values:
        return "none"
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(len(v) * q))]
    return (f"n={len(v)} sum={sum(v) / 1000:.2f}s median={pick(0.5):.2f} p90={pick(0.9):.2f} "
            f"p99={pick(0.99):.2f} max={v[-1]:.1f} ms")


def main():
    port = sys.argv[1]
    src = open(sys.argv[2]) if len(sys.argv) > 2 else sys.stdin
    state = {}  # client port -> ("req" | "resp", time)
    per_conn = collections.Counter()
    server, client = [], []
    outstanding, by_outstanding, last_t, first_t = 0, collections.Counter(), None, None
    for line in src:
        m = LINE.match(line)
        if not m or int(m.group(4)) == 0:
            continue
        t, sport, dport = float(m.group(1)), m.group(2), m.group(3)
        first_t = first_t or t
        if last_t is not None:
            by_outstanding[outstanding] += t - last_t
        last_t = t
        if dport == port:  # request bytes
            prev = state.get(sport)
            if prev is None or prev[0] == "resp":
                if prev:
                    client.append((t - prev[1]) * 1000)
                state[sport] = ("req", t)
                per_conn[sport] += 1
                outstanding += 1
        elif sport == port:  # answer bytes
            prev = state.get(dport)
            if prev and prev[0] == "req":
                server.append((t - prev[1]) * 1000)
                outstanding -= 1
            state[dport] = ("resp", t)
    if last_t is None:
        sys.exit("no traffic to port " + port)
    print(f"span {last_t - first_t:.2f}s, {len(per_conn)} connections, requests each: {sorted(per_conn.values())}")
    print("server (request -> first answer byte):", summary(server))
    print("client (last answer byte -> next request):", summary(client))
    print("seconds with N requests outstanding:",
          {k: round(v, 2) for k, v in sorted(by_outstanding.items())})


if __name__ == "__main__":
    main()
