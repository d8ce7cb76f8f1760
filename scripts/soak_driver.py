#!/usr/bin/env python3
"""The soak run behind scripts/soak: real zephcom processes on loopback under
churn (server killed and restarted on its port, clients stopped and started,
request/send/ask-all/bench running at the same time), then a hostile-peer
phase against a second server, then every process stopped with SIGTERM.
Fails on a crash, a hang, a sanitizer report, a core dump, a process that
does not stop in time or a good request the stable server did not answer.

usage: soak_driver.py ZEPHCOM WORKDIR MINUTES [PLAIN_ZEPHCOM]
"""
import glob
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

ZEPHCOM, WORK, MINUTES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), float(sys.argv[3])
# The server that runs out of descriptors is a plain build: UBSan's vptr check
# reads memory through a pipe and, without a free descriptor, reports every
# object kind it has not seen before as having an invalid vptr.
PLAIN = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = os.path.join(HERE, "soak_hostile.py")
STOP_BOUND = 10.0  # seconds a serve/client process may take to stop on SIGTERM
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                   "ThreadSanitizer")

lock = threading.Lock()
faults = []
stats = {}
procs = []  # every Proc ever started
seq = [0]


def count(key, n=1):
    with lock:
        stats[key] = stats.get(key, 0) + n


def fault(text):
    with lock:
        faults.append(text)
    print(f"soak: FAULT: {text}", flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def base_env(root):
    env = dict(os.environ)
    env["ORVO"] = root
    env["ZEPHCOM_TIME_SCALE"] = "100"
    env["ZEPHCOM_FRAME_LOG"] = "0"
    env["ZEPHCOM_ACE_DEBUG"] = "0"
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=99:handle_abort=1"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:exitcode=98"
    env["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" + os.path.join(HERE, "soak_lsan.supp")
    return env


class Proc:
    def __init__(self, name, args, root, deadline=None, defaults=False, max_fds=None, extra_env=None,
                 program=None):
        with lock:
            seq[0] += 1
            n = seq[0]
        self.name = name
        self.log = os.path.join(WORK, "out", f"{n:05d}-{name}.log")
        self.out = open(self.log, "wb")
        self.out.write(("$ zephcom " + " ".join(args) + "\n").encode())
        self.out.flush()
        env = base_env(root)
        if defaults:
            # The library's own defaults: ACE debug lines and two run-log lines per frame.
            del env["ZEPHCOM_FRAME_LOG"], env["ZEPHCOM_ACE_DEBUG"]
        env.update(extra_env or {})
        limit = None
        if max_fds:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (max_fds, max_fds))  # noqa: E731
        self.p = subprocess.Popen([program or ZEPHCOM] + args, stdout=self.out, stderr=subprocess.STDOUT,
                                  env=env, cwd=WORK, preexec_fn=limit)
        self.started = time.time()
        self.deadline = deadline
        self.killed = False  # SIGKILL sent on purpose
        with lock:
            procs.append(self)

    def text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stack_dump(self):
        try:
            r = subprocess.run(["gdb", "-p", str(self.p.pid), "-batch", "-ex", "thread apply all bt"],
                               capture_output=True, text=True, timeout=60)
            path = self.log + ".stacks"
            with open(path, "w") as f:
                f.write(r.stdout)
            return path
        except Exception as e:  # noqa: BLE001 - diagnostics only
            return f"(no stacks: {e})"

    def wait(self, timeout):
        """Exit code, or None when it did not end in time (then its stacks are dumped and it is killed)."""
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            where = self.stack_dump()
            self.p.kill()
            self.p.wait()
            fault(f"{self.name} (pid {self.p.pid}) hung; stacks in {where}; output {self.log}")
            return None

    def check_exit(self, rc, allowed=(0,)):
        if rc is None:
            return False
        if rc < 0 and not (self.killed and rc == -signal.SIGKILL):
            fault(f"{self.name} died of signal {-rc}; output {self.log}")
            return False
        if rc >= 0 and rc not in allowed:
            if rc in (98, 99):
                fault(f"{self.name} ended with a sanitizer exit code {rc}; output {self.log}")
            else:
                fault(f"{self.name} exited {rc}; output {self.log}")
            return False
        return True

    def stop(self):
        """SIGTERM; must exit 0 within STOP_BOUND."""
        if self.p.poll() is not None:
            fault(f"{self.name} had already ended ({self.p.returncode}) before it was stopped; output {self.log}")
            return False
        t0 = time.time()
        self.p.send_signal(signal.SIGTERM)
        rc = self.wait(STOP_BOUND)
        count("stops")
        with lock:
            stats["slowest stop (s)"] = max(stats.get("slowest stop (s)", 0), round(time.time() - t0, 2))
        return self.check_exit(rc)

    def kill(self):
        self.killed = True
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()


def wait_text(proc, text, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if text in proc.text():
            return True
        if proc.p.poll() is not None:
            return text in proc.text()
        time.sleep(0.05)
    return False


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    os.makedirs(os.path.join(WORK, "out"), exist_ok=True)
    root = os.path.join(WORK, "root")
    bench_root = os.path.join(WORK, "bench-root")
    os.makedirs(root, exist_ok=True)
    os.makedirs(bench_root, exist_ok=True)
    big = os.path.join(WORK, "body-1MiB")
    with open(big, "wb") as f:
        f.write(os.urandom(1 << 20))
    empty = os.path.join(WORK, "body-empty")
    open(empty, "wb").close()

    port_a, port_b, port_h = free_port(), free_port(), free_port()
    recv_a, recv_b = f"1=127.0.0.1:{port_a}", f"2=127.0.0.1:{port_b}"
    # A receiver that misbehaves towards the clients (garbage, huge lengths, resets, ...).
    hostile_receiver = subprocess.Popen([sys.executable, HOSTILE, "127.0.0.1", str(port_h), "serve"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client_receivers = ["--receiver", recv_a, "--receiver", recv_b, "--receiver", f"3=127.0.0.1:{port_h}"]
    total = MINUTES * 60
    chaos_end = time.time() + total * 0.7
    stop_all = threading.Event()

    def start_server(port, trap):
        for attempt in range(20):
            s = Proc(f"serve-{trap}", ["serve", "--listen", f"127.0.0.1:{port}", "--trap-id", str(trap),
                                       "--answer", "100"], root, defaults=(trap == 2))
            s.port = port
            if wait_text(s, "serving as", 20):
                count(f"server {trap} starts")
                return s
            rc = s.wait(5)
            s.check_exit(rc, allowed=(0, 1))
            count(f"server {trap} start refused")
            time.sleep(0.2)
        fault(f"server {trap} could not start on port {port} 20 times in a row")
        return None

    servers = {"A": start_server(port_a, 1), "B": start_server(port_b, 2)}
    if servers["A"] is None or servers["B"] is None:
        return finish([], servers)
    client_ids = [2001, 2002, 2003, 2004, 2005, 2006]
    clients = {}
    for cid in client_ids:
        clients[cid] = Proc(f"client-{cid}", ["client", "--proc-id", str(cid)] + client_receivers, root,
                                defaults=True)
    for cid in client_ids:
        if not wait_text(clients[cid], "connected", 20):
            fault(f"client {cid} did not connect; output {clients[cid].log}")

    # Short-lived processes take ids clear of the clients (2001..) and of the
    # hostile peers (4001..4099), which register under ids of their own.
    next_id = [11000]

    def fresh_id():
        with lock:
            next_id[0] += 1
            if next_id[0] > 19999:
                next_id[0] = 11001
            return next_id[0]

    def run_short(name, args, timeout, allowed, r=root, interrupt=False):
        p = Proc(name, args, r, deadline=timeout)
        if interrupt:
            # An operator's Ctrl-C / SIGTERM part-way: the process must end soon after.
            try:
                rc = p.p.wait(random.uniform(0.1, 1.5))
            except subprocess.TimeoutExpired:
                p.p.send_signal(random.choice([signal.SIGINT, signal.SIGTERM]))
                count(f"{name} interrupted")
                rc = p.wait(STOP_BOUND)
                return rc if p.check_exit(rc, (0, 1)) else None, p
        else:
            rc = p.wait(timeout)
        ok = p.check_exit(rc, allowed)
        count(f"{name} runs")
        if rc == 0:
            count(f"{name} ok")
        return rc, p

    def body_args():
        choice = random.random()
        if choice < 0.25:
            return ["--body-file", big]
        if choice < 0.5:
            return ["--body-file", empty]
        return ["--body", "soak-" + "x" * random.randint(0, 200)]

    def killer():
        while not stop_all.is_set() and time.time() < chaos_end:
            time.sleep(random.uniform(0.3, 3))
            if time.time() >= chaos_end:
                break
            s = servers["A"]
            s.kill()
            count("server A SIGKILLs")
            if random.random() < 0.3:
                time.sleep(random.uniform(0.1, 1.5))
            servers["A"] = start_server(port_a, 1)
            if servers["A"] is None:
                stop_all.set()
                return

    def client_churn():
        while not stop_all.is_set() and time.time() < chaos_end:
            time.sleep(random.uniform(0.3, 2))
            cid = random.choice(client_ids)
            c = clients[cid]
            if random.random() < 0.2:
                c.kill()
                count("client SIGKILLs")
            else:
                c.stop()
            clients[cid] = Proc(f"client-{cid}", ["client", "--proc-id", str(cid)] + client_receivers, root,
                                defaults=True)
            count("client restarts")

    def requester(target):
        recv = recv_a if target == "A" else recv_b
        allowed = (0, 1) if target == "A" else (0,)
        while not stop_all.is_set() and time.time() < chaos_end:
            cmd = random.choice(["request", "request", "send"])
            args = [cmd, "--proc-id", str(fresh_id()), "--to", recv, "--count", str(random.randint(1, 30)),
                    "--timeout", "3"] + body_args()
            if cmd == "request":
                args.append("-q")
            stop_early = random.random() < 0.15
            if stop_early:
                args[args.index("--count") + 1] = "100000"
                if cmd == "send":
                    # A one-way flood of echo requests would fill the server's echo processor
                    # (dropped by design) and starve the good requests: flood a code nobody handles.
                    args += ["--cmd", "250"]
            run_short(f"{cmd}-{target}", args, 120, allowed if not stop_early else (0, 1), interrupt=stop_early)

    def hostile_during_chaos():
        cases = ["garbage", "truncated", "huge_length", "heartbeat_flood", "hold_unregistered",
                 "echo_and_leave", "slow_reader"]
        while not stop_all.is_set() and time.time() < chaos_end:
            port = random.choice([port_a, port_b])
            subprocess.run([sys.executable, HOSTILE, "127.0.0.1", str(port), random.choice(cases)],
                           capture_output=True, timeout=120)
            count("hostile cases during chaos")

    def asker():
        while not stop_all.is_set() and time.time() < chaos_end:
            args = ["ask-all", "--proc-id", str(fresh_id()), "--receiver", recv_a, "--receiver", recv_b,
                    "--timeout", "3", "--wait", "2", "--body", "ask"]
            run_short("ask-all", args, 60, (0, 1))

    def bencher():
        loads = [["--size", "1048576", "--count", "1600"],
                 ["--size", "0", "--count", "400000"],
                 ["--size", "0", "--count", "20000", "--mode", "request"],
                 ["--size", "1048576", "--count", "400", "--mode", "request"]]
        i = 0
        while not stop_all.is_set() and time.time() < chaos_end:
            args = ["bench", "--connections", "8", "--timeout", "60"] + loads[i % len(loads)]
            i += 1
            stop_early = random.random() < 0.15
            run_short("bench", args, 150, (0,) if not stop_early else (0, 1), r=bench_root,
                      interrupt=stop_early)

    workers = [threading.Thread(target=f, args=a, daemon=True) for f, a in
               [(killer, ()), (client_churn, ()), (requester, ("A",)), (requester, ("A",)),
                (requester, ("B",)), (requester, ("B",)), (asker, ()), (bencher, ()),
                (hostile_during_chaos, ())]]
    print(f"soak: chaos phase {total * 0.7:.0f} s (server A on {port_a} killed and restarted, server B on "
          f"{port_b}, clients {client_ids})", flush=True)
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if stop_all.is_set():
        hostile_receiver.kill()
        return finish(list(clients.values()), servers)

    # ---- hostile peers against server B; the clients stay up meanwhile ----
    hostile_end = time.time() + total * 0.3
    b = servers["B"]
    mark = len(b.text())
    rss_start = rss_kib(b.p.pid)
    print(f"soak: hostile phase {total * 0.3:.0f} s against server B", flush=True)
    cases = ["garbage", "truncated", "huge_length", "stolen_id", "heartbeat_flood", "hold_unregistered",
             "echo_and_leave", "slow_reader", "add_server"]
    rounds = 0
    while time.time() < hostile_end:
        for case in cases:
            victim = str(random.choice(client_ids))
            h = subprocess.run([sys.executable, HOSTILE, "127.0.0.1", str(port_b), case, victim],
                               capture_output=True, text=True, timeout=120)
            count("hostile cases")
            if h.returncode != 0:
                fault(f"hostile case {case}: {h.stderr.strip() or h.stdout.strip()}")
            if b.p.poll() is not None:
                fault(f"server B ended during hostile case {case}; output {b.log}")
                break
            rc, p = run_short("request-after-hostile", ["request", "--proc-id", str(fresh_id()), "--to",
                                                         recv_b, "--count", "3", "--timeout", "5",
                                                         "--body-file", big, "-q"], 60, (0,))
            if rc != 0:
                fault(f"server B did not answer a good request after hostile case {case}; output {p.log}")
        rounds += 1
        if b.p.poll() is not None:
            break
    stats["hostile rounds"] = rounds

    # ---- a server out of descriptors: it must idle, then serve again ----
    port_c = free_port()
    if PLAIN is not None:
        c = Proc("serve-3-64fds", ["serve", "--listen", f"127.0.0.1:{port_c}", "--trap-id", "3"], root, max_fds=64,
                 program=PLAIN)
        if wait_text(c, "serving as", 20):
            time.sleep(0.5)  # the run log opens its file on its first flush
            holder = subprocess.Popen([sys.executable, "-c", f"""
import socket, time
socks = [socket.create_connection(("127.0.0.1", {port_c}), timeout=5) for _ in range(150)]
time.sleep(3)
"""])
            time.sleep(1)
            ticks = os.sysconf("SC_CLK_TCK")

            def cpu():
                with open(f"/proc/{c.p.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / ticks
            t0, w0 = cpu(), time.time()
            time.sleep(1.5)
            busy = (cpu() - t0) / (time.time() - w0)
            stats["server out of descriptors: CPU share"] = round(busy, 2)
            if busy > 0.5:
                fault(f"server out of descriptors used {busy:.0%} of a core; output {c.log}")
            holder.wait(30)
            rc, p = run_short("request-after-fd-exhaustion", ["request", "--proc-id", str(fresh_id()), "--to",
                                                              f"3=127.0.0.1:{port_c}", "--timeout", "10"], 60, (0,))
            if rc != 0:
                fault(f"server out of descriptors did not serve again; output {p.log}")
            c.stop()
        else:
            fault(f"server with 64 descriptors did not start; output {c.log}")
    stats["server B RSS KiB (hostile start/end)"] = f"{rss_start}/{rss_kib(b.p.pid)}"
    later = b.text()[mark:]
    for cid in client_ids:
        for line in later.splitlines():
            if "disconnected" in line and f"_{cid}_" in line:
                fault(f"server B dropped good client {cid} during the hostile phase: '{line.strip()}'")
                break
    hostile_receiver.kill()
    return finish(list(clients.values()), servers)


def finish(clients, servers):
    # A peer that stopped reading with a full queue must not hold up server B's stop.
    stuck = None
    if servers.get("B") is not None and servers["B"].p.poll() is None:
        port_b = servers["B"].port
        stuck = subprocess.Popen([sys.executable, HOSTILE, "127.0.0.1", str(port_b), "stuck_reader"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        stuck.stdout.readline()
        time.sleep(0.5)
    for c in clients:
        c.stop()
    for key in ("A", "B"):
        if servers.get(key) is not None:
            servers[key].stop()
    if stuck is not None:
        stuck.kill()
        stuck.wait()
    # Whatever else is still running has hung.
    for p in list(procs):
        if p.p.poll() is None:
            p.wait(5)
    for p in procs:
        text = p.text()
        for marker in SANITIZER_MARKS:
            if marker in text:
                fault(f"{p.name}: sanitizer report ('{marker}') in {p.log}")
                break
    # Nothing started under this work directory may outlive the run.
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if f"ORVO={WORK}".encode() in environ and "zephcom" in cmdline:
            fault(f"process {entry} ({cmdline.strip()}) was left running")
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass
    cores = glob.glob(os.path.join(WORK, "**", "core*"), recursive=True)
    cores = [c for c in cores if os.path.isfile(c) and not c.endswith(".log")]
    if cores:
        fault(f"core dump(s): {cores}")
    print("soak: summary")
    print(f"  processes started: {len(procs)}")
    for k in sorted(stats):
        print(f"  {k}: {stats[k]}")
    print(f"  outputs: {os.path.join(WORK, 'out')}")
    if faults:
        print(f"soak: {len(faults)} fault(s):")
        for f in faults:
            print(f"  - {f}")
        return 1
    print("soak: no faults")
    return 0


if __name__ == "__main__":
    sys.exit(main())
