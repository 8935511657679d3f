# fish completion for vorlane

# Process ids, each described by its command name; not kernel threads (no command line),
# which have no namespaces of their own to enter.
function __vorlane_pids
    for dir in (string match -r -- '^/proc/\d+$' /proc/*)
        # Checked first: fish warns of a failed redirection whatever stderr is, and the
        # process may have ended since the list was taken.
        test -r $dir/cmdline
        and read -lz arg0 <$dir/cmdline 2>/dev/null
        and read -l name <$dir/comm 2>/dev/null
        or continue
        printf '%s\t%s\n' (string replace /proc/ '' -- $dir) $name
    end
end

# Containers by name: RUNTIME:NAME (RUNTIME@USER:NAME for another user's, as the list writes
# its runtime) of each running container that vorlane lists, and
# netns:NAME of each named network namespace.
function __vorlane_containers
    vorlane --list 2>/dev/null | while read -l --delimiter \t runtime name id pid state
        test "$state" = running
        and printf '%s:%s\t%s container\n' $runtime $name $runtime
    end
    for file in /run/netns/*
        printf 'netns:%s\tnetwork namespace\n' (string replace /run/netns/ '' -- $file)
    end
end

function __vorlane_targets
    __vorlane_pids
    __vorlane_containers
end

# The program's own completion: the words from the program on, completed as a command line
# of their own. Without a "--" before the program, vorlane takes every word after it that
# starts with "-" as an option of its own: the program's options are offered only after "--".
# (fish shows no "--" as a candidate, so it cannot be offered first.)
function __vorlane_program_completion
    set -l words (commandline -opc)[2..]
    set -l argument_next 0
    set -l separated 0
    while set -q words[1]
        if test $argument_next = 1
            set argument_next 0
        else
            switch $words[1]
                case --
                    set -e words[1]
                    set separated 1
                    break
                case -t --target -S --setuid -G --setgid
                    set argument_next 1
                case '-*'
                case '*'
                    break
            end
        end
        set -e words[1]
    end
    set -l current (commandline -ct)
    if test $separated = 0; and set -q words[1]; and string match -q -- '-*' $current
        return
    end
    complete -C (string join -- ' ' (string escape -- $words) $current)
end

# Whether the word being completed is the program or one of its arguments: vorlane's options
# end at "--" or at the first word that is neither an option nor the argument of -t, -S or -G.
function __vorlane_in_program
    set -l argument_next 0
    for word in (commandline -opc)[2..]
        if test $argument_next = 1
            set argument_next 0
            continue
        end
        switch $word
            case --
                return 0
            case -t --target -S --setuid -G --setgid
                set argument_next 1
            case '-*'
            case '*'
                return 0
        end
    end
    test $argument_next = 0
    and not string match -q -- '-*' (commandline -ct)
end

complete -c vorlane -f
complete -c vorlane -n __vorlane_in_program -a '(__vorlane_program_completion)'

set -l options -n 'not __vorlane_in_program'
complete -c vorlane $options -s t -l target -x -a '(__vorlane_targets)' -d 'target process to get namespaces from'
complete -c vorlane $options -s l -l list -d 'list the containers that --target can name'
complete -c vorlane $options -s a -l all -d 'enter all namespaces of the target'
complete -c vorlane $options -s X -l as-exec -d "enter all of the target, as its runtime's exec does"
complete -c vorlane $options -s D -l debug -d "debug the target with the host's tools"
complete -c vorlane $options -s m -l mount -F -d 'enter mount namespace'
complete -c vorlane $options -s u -l uts -F -d 'enter UTS namespace (hostname etc)'
complete -c vorlane $options -s i -l ipc -F -d 'enter System V IPC namespace'
complete -c vorlane $options -s n -l net -F -d 'enter network namespace'
complete -c vorlane $options -s p -l pid -F -d 'enter pid namespace'
complete -c vorlane $options -s C -l cgroup -F -d 'enter cgroup namespace'
complete -c vorlane $options -s U -l user -F -d 'enter user namespace'
complete -c vorlane $options -s T -l time -F -d 'enter time namespace'
complete -c vorlane $options -s S -l setuid -x -d 'set uid in user namespace'
complete -c vorlane $options -s G -l setgid -x -d 'set gid in user namespace'
complete -c vorlane $options -s r -l root -a '(__fish_complete_directories)' -d 'set the root directory'
complete -c vorlane $options -s w -l wd -a '(__fish_complete_directories)' -d 'set the working directory'
complete -c vorlane $options -s c -l join-cgroup -d 'join the cgroups of the target'
complete -c vorlane $options -s e -l env -d 'take the environment of the target'
complete -c vorlane $options -l confine -d 'run no more privileged than the target'
complete -c vorlane $options -l pty -d 'give the program a terminal of its own'
complete -c vorlane $options -s F -l no-fork -d "do not fork before exec'ing <program>"
complete -c vorlane $options -s h -l help -d 'display this help and exit'
complete -c vorlane $options -s V -l version -d 'output version information and exit'
