"""The soak's hands on the rig: rig.sh's functions, the service and the
command-line client in the client namespace, and the faults themselves."""

import ctypes
import os
import signal
import socket
import subprocess
import time

E2E_SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_ROOT = os.path.dirname(os.path.dirname(E2E_SRC))
IP = "/usr/sbin/ip"
CLONE_NEWNET = 0x40000000


class Rig:
    def __init__(self, rig_id, build_dir):
        self.id = rig_id
        self.ns_client = f"tdr{rig_id}-client"
        self.ns_relay = f"tdr{rig_id}-relay"
        self.dir = f"/tmp/tindrell-e2e-{rig_id}"
        self.relay_if = f"tdr{rig_id}relay"
        self.gateways = ("198.18.0.1", "198.18.0.3")
        self.inet_addr = "198.19.0.2"
        self.tunnel_dns = "10.64.0.1"
        self.relays = 1  # how many relays the rig runs; relay n is named rig-se-n
        self.account = "1234567812345678"
        self.daemon_bin = os.path.join(build_dir, "daemon/src/main/tindrell-daemon")
        self.cli_bin = os.path.join(build_dir, "cli/tindrell")
        # The service's engines make their private folders here; the
        # scenarios' cleanup looks for them there too.
        self.engine_dir = self.rig_value("RIG_ENGINE_DIR")
        self.api = None
        self.service = None  # the Popen of the running service
        self.rig_log = None

    # --- rig.sh -------------------------------------------------------------
    def rig_value(self, name):
        """One of rig.sh's names as it sets them for this rig, written there only."""
        env = dict(os.environ, TINDRELL_RIG_ID=str(self.id))
        done = subprocess.run(["bash", "-c", '. "$0" && printf %s "${!1}"', f"{E2E_SRC}/rig.sh", name], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0 or not done.stdout:
            raise RuntimeError(" ".join(f"rig: rig.sh sets no {name} {done.stderr.strip()}".split()))
        return done.stdout

    def bash(self, script, check=True):
        env = dict(os.environ, TINDRELL_RIG_ID=str(self.id), RIG_RELAYS=str(self.relays))
        if self.api:
            env["RIG_API"] = self.api
        out = self.rig_log or subprocess.DEVNULL
        # Background processes the functions start keep the descriptors: never
        # a pipe, or the call would wait for them.
        done = subprocess.run(["bash", "-c", f'. "{E2E_SRC}/rig.sh"; {script}'], env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if check and done.returncode != 0:
            raise RuntimeError(f"rig: {script} failed with status {done.returncode}")
        return done.returncode

    def missing(self):
        env = dict(os.environ, TINDRELL_RIG_ID=str(self.id))
        done = subprocess.run(["bash", "-c", f'. "{E2E_SRC}/rig.sh"; rig_check'], env=env,
                              capture_output=True, text=True)
        return None if done.returncode == 0 else done.stdout.strip()

    def up(self, relays=1):
        self.relays = relays
        self.bash("rig_down")
        os.makedirs(self.dir, exist_ok=True)
        self.rig_log = open(os.path.join(os.path.dirname(self.dir), f"tindrell-soak-{self.id}.rig.log"), "a")
        self.bash("rig_up")
        with open(os.path.join(self.dir, "api-port")) as f:
            self.api = f"http://127.0.0.1:{f.read().strip()}"

    def down(self):
        self.bash("rig_down", check=False)
        try:
            os.rmdir(self.engine_dir)  # only when empty: a left folder stays for the report
        except OSError:
            pass

    def ns_inode(self):
        return os.stat(f"/run/netns/{self.ns_client}").st_ino

    def enter_client_ns(self):
        """Moves the calling thread into the client namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.ns_client}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def client(self, *args, timeout=30):
        return subprocess.run([IP, "netns", "exec", self.ns_client, *args], capture_output=True, text=True,
                              timeout=timeout)

    def relay(self, *args, timeout=30, n=1):
        ns = self.ns_relay if n == 1 else f"{self.ns_relay}{n}"
        return subprocess.run([IP, "netns", "exec", ns, *args], capture_output=True, text=True, timeout=timeout)

    def relay_if_of(self, n):
        return self.relay_if if n == 1 else f"{self.relay_if}{n}"

    @staticmethod
    def relay_name(n):
        return f"rig-se-{n}"

    # --- the service and the client -----------------------------------------
    def service_env(self):
        return ["env", f"PATH={self.dir}/bin:/usr/sbin:/usr/bin:/sbin:/bin", f"TINDRELL_E2E_DIR={self.dir}",
                f"TINDRELL_API={self.api}", f"TINDRELL_STATE_DIR={self.dir}/state",
                f"TINDRELL_SOCKET={self.dir}/tindrell.sock", "NO_COLOR=1",
                f"TINDRELL_ENGINE_FOLDERS={self.engine_dir}"]

    def start_service(self):
        log = open(os.path.join(self.dir, "daemon.log"), "a")
        # `ip netns exec` and `env` both exec: the Popen's pid is the service's.
        self.service = subprocess.Popen([IP, "netns", "exec", self.ns_client, *self.service_env(), self.daemon_bin],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        sock = os.path.join(self.dir, "tindrell.sock")
        end = time.monotonic() + 30
        while time.monotonic() < end:
            # Listening is enough: a status request may wait behind the
            # supervisor's first connect.
            if self.listening(sock):
                return True
            if self.service.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    @staticmethod
    def listening(path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def stop_service(self, sig, timeout=120):
        """Signals the service and waits for it; its exit status, or None when
        it did not end in time."""
        proc = self.service
        if proc is None:
            return None
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.service = None
        return status

    def cli(self, *args, timeout=300):
        return subprocess.run([IP, "netns", "exec", self.ns_client, *self.service_env(), self.cli_bin, *args],
                              capture_output=True, text=True, timeout=timeout)

    # --- faults -------------------------------------------------------------
    def relay_stop(self, n=1):
        self.bash(f"rig_relay_stop {n}")

    def relay_start(self, n=1):
        self.bash(f"rig_relay_start {n}")

    def relay_listed(self, n, listed):
        self.bash(f"rig_relay_listed {n} {'yes' if listed else 'no'}")

    def relay_rekey(self, n):
        self.bash(f"rig_relay_rekey {n}")

    def api_answer(self, answer):
        """Every product request answered so through the control plane's
        admin request, or as usual for None."""
        self.bash(f"rig_api_answer '{answer}'" if answer else "rig_api_answer")

    def account_expired(self, expired):
        self.bash(f"rig_account_expired {'yes' if expired else 'no'}")

    def client_link(self, up):
        self.bash(f"rig_client_link {'up' if up else 'down'}")

    def client_move(self, network):
        self.bash(f"rig_client_move {network}")

    def dns_stop(self):
        self.bash("rig_dns_stop")

    def dns_start(self):
        self.bash("rig_dns_start")

    def write_mode(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path + ".tmp", "w") as f:
            f.write(text + "\n")
        os.rename(path + ".tmp", path)

    def pq_mode(self, text):
        self.write_mode("pq-mode", text)

    def api_mode(self, answer):
        """Every product request answered so (see control_plane.py), or as usual for None."""
        self.write_mode("api-faults", "" if answer is None else f"* * {answer}")

    def move_default_route(self, gateway):
        done = self.client(IP, "route", "replace", "default", "via", gateway, "dev", "en0")
        return done.returncode == 0

    def kill_engines(self, pids):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
