// Containers by name, from the runtimes' state on disk. The layouts of runc, crun, docker,
// containerd, podman and the two Kubernetes runtimes (containerd's and CRI-O's) are made anew
// below /run and /var/lib in a mount namespace of the test's own (each test runs in a process
// of its own), around a real target in namespaces of its own. Real podman and LXC containers
// are entered by podman_test.sh and lxc_test.sh.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "ns_fixture.h"
#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace fs = std::filesystem;

namespace {

// A command line, and what vorlane writes on standard output and standard error for it.
struct report_case {
	std::vector<std::string> args;
	std::string out;
	std::string err;
};

const std::string docker_id = "4f3c2b1a0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";
const std::string podman_id = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";

void write_file(const std::string &path, const std::string &text)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << text;
}

// A runc-style state file for a container whose first process is pid, started at started, its
// bundle's annotations among the labels ("KEY=VALUE").
void write_state(const std::string &dir, pid_t pid, const std::string &started,
		 const std::vector<std::string> &labels = {})
{
	std::string listed;
	for (const std::string &label : labels)
		listed += "\"" + label + "\",";
	write_file(dir + "/state.json", "{\"id\":\"x\",\"init_process_pid\":" + std::to_string(pid) +
						",\"init_process_start\":" + started + ",\"config\":{\"labels\":[" +
						listed + "\"bundle=/b\"]}}");
}

// crun's: a status file, and the bundle's configuration beside it.
void write_crun_status(const std::string &dir, pid_t pid, const std::string &started)
{
	write_file(dir + "/status", "{\n    \"pid\": " + std::to_string(pid) + ",\n    \"process-start-time\": " +
					    started + ",\n    \"bundle\": \"/b\"\n}");
	write_file(dir + "/config.json", "{\"ociVersion\":\"1.0.2\",\"annotations\":{\"org.example\":\"x\"}}");
}

// Private /run and /var/lib holding the runtimes' state for the fixture's target: runc "web",
// crun "web" too, runc "job" in a state directory of its own (runc --root), crun "worker", a stale crun "gone", docker's "db" by its id, containerd's
// "default/queue", podman's "cache", the stopped docker "olddb", podman "other" and LXC "box", the pod shop/cart-7d9 with its container "app" through
// containerd and "sidecar" through CRI-O (and each runtime's sandbox of the pod, which is no
// container of it), and the network namespace "vb".
std::string lay_out_runtimes(const namespace_fixture &fixture)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) != 0)
		return std::string("no private /run and /var/lib: ") + strerror(errno);
	const std::string started = stat_field(fixture.target, 22);
	write_state("/run/runc/web", fixture.target, started);
	write_state("/run/elsewhere/job", fixture.target, started);
	write_crun_status("/run/crun/web", fixture.target, started);
	write_crun_status("/run/crun/worker", fixture.target, started);
	write_crun_status("/run/crun/gone", fixture.target, "1");
	write_state("/run/docker/runtime-runc/moby/" + docker_id, fixture.target, started);
	write_file("/var/lib/docker/containers/" + docker_id + "/config.v2.json", "{\"Name\":\"/db\",\"Id\":\"x\"}");
	write_file("/var/lib/docker/containers/5e4d3c2b1a09/config.v2.json", "{\"Name\":\"/olddb\",\"Id\":\"x\"}");
	write_file("/var/lib/lxc/box/config", "lxc.uts.name = box\n");
	write_state("/run/containerd/runc/default/queue", fixture.target, started);
	write_state("/run/runc/" + podman_id, fixture.target, started,
		    {"io.container.manager=libpod", "io.kubernetes.cri-o.TTY=false"});
	write_file("/var/lib/containers/storage/overlay-containers/containers.json",
		   "[{\"id\":\"0123456789ab\",\"names\":[\"other\"]},{\"id\":\"" + podman_id +
			   "\",\"names\":[\"cache\"],\"image\":\"x\"}]");
	write_state("/run/containerd/runc/k8s.io/c1", fixture.target, started,
		    {"io.kubernetes.cri.container-type=container", "io.kubernetes.cri.sandbox-namespace=shop",
		     "io.kubernetes.cri.sandbox-name=cart-7d9", "io.kubernetes.cri.container-name=app"});
	write_state("/run/containerd/runc/k8s.io/s1", fixture.target, started,
		    {"io.kubernetes.cri.container-type=sandbox", "io.kubernetes.cri.sandbox-namespace=shop",
		     "io.kubernetes.cri.sandbox-name=cart-7d9"});
	write_state("/run/runc/c2", fixture.target, started,
		    {"io.kubernetes.pod.namespace=shop", "io.kubernetes.pod.name=cart-7d9",
		     "io.kubernetes.container.name=sidecar"});
	write_state("/run/runc/s2", fixture.target, started,
		    {"io.kubernetes.pod.namespace=shop", "io.kubernetes.pod.name=cart-7d9",
		     "io.kubernetes.container.name=POD"});
	write_file("/run/netns/vb", "");
	if (mount(fixture.proc("ns/net").c_str(), "/run/netns/vb", nullptr, MS_BIND, nullptr) != 0)
		return std::string("cannot bind the network namespace: ") + strerror(errno);
	return "";
}

#define LAY_OUT_RUNTIMES(fixture)                                                                                      \
	if (const std::string no_layout = lay_out_runtimes(*fixture); !no_layout.empty())                              \
	SKIP_OR_FAIL(no_layout)

// A reference that names one running container enters it; the program sees its network.
TEST(Containers, EnteredByName)
{
	REQUIRE_ROOT();
	START_FIXTURE(fixture);
	LAY_OUT_RUNTIMES(fixture);
	for (const std::string &reference : std::vector<std::string>{
		     "runc:web", "crun:web", "worker", "docker:db", "db", "docker:4f3c2b", docker_id,
		     "containerd:default/queue", "default/queue", "podman:cache", "cache", "podman:9e8d7c",
		     "runc:" + podman_id, "runc:/run/elsewhere/job", "k8s:shop/cart-7d9/app", "shop/cart-7d9/sidecar",
		     "containerd:k8s.io/c1", "runc:s2", "netns:vb",
		     // containerd's by its id alone, unique across its namespaces; docker's by any
		     // unique prefix of its id.
		     "containerd:queue", "queue", "docker:4",
		     // A pid in every form the number parser reads is a pid, whatever the runtimes hold.
		     " " + std::to_string(fixture->target), "+" + std::to_string(fixture->target)}) {
		SCOPED_TRACE(reference);
		// A network namespace is no process: it is all that such a target gives.
		std::vector<std::string> args = {"--target=" + reference, "--net"};
		if (reference.starts_with("netns:"))
			args.pop_back();
		args.insert(args.end(), {"--", "/usr/bin/readlink", "/proc/self/ns/net"});
		const spawn_result r = run_vorlane(args);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, fixture->ns_link("net") + "\n");
		EXPECT_EQ(describe_status(r.status), "exit 0");
	}
}

// A name found twice, a stopped container (its state names a pid that another process has
// taken) and a word that names none are refused, the last as any bad pid.
TEST(Containers, WhatIsNotOneRunningContainerIsRefused)
{
	REQUIRE_ROOT();
	START_FIXTURE(fixture);
	LAY_OUT_RUNTIMES(fixture);
	const std::string pid = std::to_string(fixture->target);
	struct {
		std::string reference;
		std::string message;
	} cases[] = {
		{"web", "web names more than one container: runc:web, crun:web"},
		{"k8s:shop/cart-7d9",
		 "k8s:shop/cart-7d9 names more than one container: k8s:shop/cart-7d9/sidecar, k8s:shop/cart-7d9/app"},
		{"gone", "container crun:gone is not running: its pid " + pid + " is no longer its process"},
		{"olddb", "container docker:olddb is not running"},
		{"podman:other", "container podman:other is not running"},
		{"lxc:box", "container lxc:box is not running"},
		// With a runtime named: no container of it, and the running ones a few edits away.
		{"runc:cache", "no container runc:cache"},
		{"docker:bd", "no container docker:bd; did you mean docker:db?"},
		{"crun:wrker", "no container crun:wrker; did you mean crun:worker?"},
		{"runc:/run/elsewhere/nothere", "no container runc:/run/elsewhere/nothere"},
		{"runc:/run/elsewhere/", "no container runc:/run/elsewhere/"},
		{"runc:9e8d7c", "no container runc:9e8d7c"},
		{"nothere", "failed to parse pid: 'nothere'"},
		{"netns:../vb", "failed to parse pid: 'netns:../vb'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reference);
		const spawn_result r = run_vorlane({"--target=" + c.reference, "--net", "/bin/true"});
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "vorlane: " + c.message + "\n");
		EXPECT_EQ(describe_status(r.status), "exit 1");
	}
}

// Where the run refuses a container it was given by name, the message names it as the user
// did; given by pid, by its directory below /proc.
TEST(Containers, MessagesNameTheContainerAsItWasNamed)
{
	REQUIRE_ROOT();
	START_FIXTURE(fixture);
	LAY_OUT_RUNTIMES(fixture);
	const std::string pid = std::to_string(fixture->target);
	for (const auto &[reference, shown] : std::vector<std::pair<std::string, std::string>>{
		     {"runc:web", "runc:web"}, {"cache", "podman:cache"}, {pid, "/proc/" + pid}}) {
		SCOPED_TRACE(reference);
		const spawn_result r = run_vorlane({"--target=" + reference, "--confine", "/bin/true"});
		EXPECT_EQ(r.err, "vorlane: cannot confine to " + shown +
					 ": it has a user namespace of its own: give --user\n");
		EXPECT_EQ(describe_status(r.status), "exit 1");
	}
}

// --list shows every container a line, for scripts: runtime, name, id, pid and state.
TEST(Containers, Listed)
{
	REQUIRE_ROOT();
	START_FIXTURE(fixture);
	LAY_OUT_RUNTIMES(fixture);
	const spawn_result r = run_vorlane({"--list"});
	std::multiset<std::string> lines;
	std::istringstream listed(r.out);
	for (std::string line; std::getline(listed, line);)
		lines.insert(line);
	const std::string pid = std::to_string(fixture->target);
	const std::multiset<std::string> expected = {
		"runc\tweb\tweb\t" + pid + "\trunning",
		"crun\tweb\tweb\t" + pid + "\trunning",
		"crun\tworker\tworker\t" + pid + "\trunning",
		"crun\tgone\tgone\t" + pid + "\tstopped",
		"docker\tdb\t" + docker_id + "\t" + pid + "\trunning",
		"containerd\tdefault/queue\tdefault/queue\t" + pid + "\trunning",
		"podman\tcache\t" + podman_id + "\t" + pid + "\trunning",
		"k8s\tshop/cart-7d9/app\tk8s.io/c1\t" + pid + "\trunning",
		"containerd\tk8s.io/s1\tk8s.io/s1\t" + pid + "\trunning",
		"k8s\tshop/cart-7d9/sidecar\tc2\t" + pid + "\trunning",
		"runc\ts2\ts2\t" + pid + "\trunning",
		"docker\tolddb\t5e4d3c2b1a09\t0\tstopped",
		"podman\tother\t0123456789ab\t0\tstopped",
		"lxc\tbox\tbox\t0\tstopped",
		"netns\tvb\tvb\t0\tnamed",
	};
	EXPECT_EQ(lines, expected);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 0");

	// One runtime's alone; a word that is no runtime, or a second, is refused.
	const report_case by_runtime[] = {
		{{"--list", "crun"},
		 "crun\tweb\tweb\t" + pid + "\trunning\ncrun\tworker\tworker\t" + pid +
			 "\trunning\ncrun\tgone\tgone\t" + pid + "\tstopped\n",
		 ""},
		{{"--list", "netns"}, "netns\tvb\tvb\t0\tnamed\n", ""},
		{{"--list", "crun", "web"}, "", "vorlane: --list takes one runtime at the most: web is one too many\n"},
		{{"--list", "nerdctl"}, "", "vorlane: nerdctl is no runtime that --list knows\n"},
	};
	for (const auto &c : by_runtime) {
		SCOPED_TRACE(c.args[1]);
		const spawn_result one = run_vorlane(c.args);
		std::multiset<std::string> got;
		std::multiset<std::string> wanted;
		std::istringstream got_lines(one.out);
		std::istringstream wanted_lines(c.out);
		for (std::string line; std::getline(got_lines, line);)
			got.insert(line);
		for (std::string line; std::getline(wanted_lines, line);)
			wanted.insert(line);
		EXPECT_EQ(got, wanted);
		EXPECT_EQ(one.err, c.err);
		EXPECT_EQ(describe_status(one.status), c.err.empty() ? "exit 0" : "exit 1");
	}
}

// Each value comes from the field its runtime writes it in: an image's label "Name" names no
// docker container, and an image's environment, in crun's copy of the configuration, names no
// pod's container. Files only root can write are read with bounds and without blocking: a
// device in place of a state file and a FIFO in place of a cgroup's list of processes are
// said and passed over, and a name with control bytes is listed escaped.
TEST(Containers, EachValueFromItsOwnFieldAndEveryFileBounded)
{
	REQUIRE_ROOT();
	START_FIXTURE(fixture);
	LAY_OUT_RUNTIMES(fixture);
	const std::string started = stat_field(fixture->target, 22);
	const std::string pid = std::to_string(fixture->target);
	const std::string impostor_id(64, 'a');
	const std::string real_id(64, 'b');
	const std::string evil_id(64, 'c');
	write_state("/run/docker/runtime-runc/moby/" + impostor_id, fixture->target, started);
	write_file("/var/lib/docker/containers/" + impostor_id + "/config.v2.json",
		   R"({"Config":{"Labels":{"Name":"/realdb"}},"Name":"/impostor"})");
	write_file("/var/lib/docker/containers/" + real_id + "/config.v2.json", R"({"Name":"/realdb"})");
	write_crun_status("/run/crun/envpod", fixture->target, started);
	write_file(
		"/run/crun/envpod/config.json",
		R"({"process":{"env":["io.kubernetes.pod.namespace=kube-system","io.kubernetes.pod.name=etcd-node1",)"
		R"("io.kubernetes.container.name=etcd"]},"annotations":{"io.kubernetes.pod.name":"x"}})");
	write_state("/run/runc/" + evil_id, fixture->target, started, {"io.container.manager=libpod"});
	write_file("/var/lib/containers/storage/overlay-containers/containers.json",
		   R"([{"id":")" + evil_id + R"(","names":["evil\u001b[31m\t\\\u009b"]}])");
	ASSERT_EQ(mkdir("/run/runc/zero", 0700), 0);
	ASSERT_EQ(mknod("/run/runc/zero/state.json", S_IFCHR | 0644, makedev(1, 5)), 0);
	ASSERT_EQ(mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(mkdir("/sys/fs/cgroup/lxc.monitor.fifo", 0755), 0);
	ASSERT_EQ(mkfifo("/sys/fs/cgroup/lxc.monitor.fifo/cgroup.procs", 0644), 0);
	write_file("/var/lib/lxc/fifo/config", "lxc.uts.name = fifo\n");

	spawn_request list = vorlane_request({"--list"});
	list.time_limit = 20;
	const spawn_result r = run_process(list);
	EXPECT_EQ(describe_status(r.status), "exit 0");
	for (const std::string &line : std::vector<std::string>{
		     "docker\timpostor\t" + impostor_id + "\t" + pid + "\trunning\n",
		     "docker\trealdb\t" + real_id + "\t0\tstopped\n", "crun\tenvpod\tenvpod\t" + pid + "\trunning\n",
		     "podman\tevil\\x1b[31m\\x09\\\\\\xc2\\x9b\t" + evil_id + "\t" + pid + "\trunning\n",
		     "lxc\tfifo\tfifo\t0\tstopped\n"})
		EXPECT_NE(r.out.find(line), std::string::npos) << line << "is not in:\n" << r.out;
	EXPECT_EQ(r.out.find("etcd"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("vorlane: /run/runc/zero/state.json is not read: it is no regular file of at most "
			     "33554432 bytes\n"),
		  std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("vorlane: /sys/fs/cgroup/lxc.monitor.fifo/cgroup.procs is not read: it is no regular "
			     "file\n"),
		  std::string::npos)
		<< r.err;

	struct {
		std::string target;
		std::string err;
	} refused[] = {
		{"docker:realdb", "vorlane: container docker:realdb is not running\n"},
		// A pod's name may be any runtime's: every state is read, and the device said.
		{"k8s:kube-system/etcd-node1/etcd",
		 "vorlane: /run/runc/zero/state.json is not read: it is no regular file of at most 33554432 bytes\n"
		 "vorlane: no container k8s:kube-system/etcd-node1/etcd\n"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.target);
		spawn_request request = vorlane_request({"--target=" + c.target, "--net", "--", "/bin/true"});
		request.time_limit = 20;
		const spawn_result entered = run_process(request);
		EXPECT_EQ(entered.err, c.err);
		EXPECT_EQ(describe_status(entered.status), "exit 1");
	}
}

// A container whose first process has ended, though its parent has yet to collect it (a
// zombie, whose pid and start time are still the container's), is not running: it is listed
// as stopped and refused by name as not running.
TEST(Containers, AZombieFirstProcessIsNotRunning)
{
	REQUIRE_ROOT();
	START_FIXTURE(fixture);
	LAY_OUT_RUNTIMES(fixture);
	const pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	ASSERT_GT(zombie, 0);
	for (int tries = 0; tries < 2000 && process_state(zombie) != 'Z'; tries++)
		usleep(10000);
	ASSERT_EQ(process_state(zombie), 'Z');
	write_state("/run/runc/ended", zombie, stat_field(zombie, 22));
	const spawn_result listed = run_vorlane({"--list"});
	EXPECT_NE(listed.out.find("runc\tended\tended\t" + std::to_string(zombie) + "\tstopped\n"), std::string::npos)
		<< listed.out;
	const spawn_result r = run_vorlane({"--target=runc:ended", "--net", "--", "/bin/true"});
	EXPECT_EQ(r.err, "vorlane: container runc:ended is not running\n");
	EXPECT_EQ(describe_status(r.status), "exit 1");
	waitpid(zombie, nullptr, 0);
}

} // namespace
