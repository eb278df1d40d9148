# fish completion for skarvel. Commands, secrets subcommands and options are listed here; the
# values of --backend and --field are read from the program's own help, and target names from
# the configuration file in effect (-c/--config, else the first of ./skarvel.toml,
# $SKARVEL_CONFIG and $XDG_CONFIG_HOME/skarvel/skarvel.toml, as the program looks for it).

# The command the line is at: "" before one, "run", "secrets set", "help".
function __skarvel_level
    set -l tokens (commandline -opc)
    set -l level
    set -l skip 0
    for token in $tokens[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $token
            case -c --config -t --target -s --snapshot -n --name --host --backend --port \
                --user --key --password --dest --source --exclude --bwlimit --crypt-password \
                --crypt-salt --path --to --field
                set skip 1
            case '-*'
            case '*'
                if test (count $level) -eq 0
                    set level $token
                else if test (count $level) -eq 1; and test "$level[1]" = secrets
                    set -a level $token
                end
        end
    end
    string join ' ' -- $level
end

# True when the line is at the command $argv ("" for none).
function __skarvel_at
    set -l level (__skarvel_level)
    test "$level" = "$argv"
end

# The configuration file the program uses without -c: ./skarvel.toml when there is one, else
# the file $SKARVEL_CONFIG names, else skarvel/skarvel.toml in $XDG_CONFIG_HOME (when it is an
# absolute path) or ~/.config.
function __skarvel_default_config
    if test -e skarvel.toml; or test -L skarvel.toml
        echo skarvel.toml
    else if test -n "$SKARVEL_CONFIG"
        echo $SKARVEL_CONFIG
    else if string match -q -- '/*' "$XDG_CONFIG_HOME"
        echo $XDG_CONFIG_HOME/skarvel/skarvel.toml
    else if test -n "$HOME"
        echo $HOME/.config/skarvel/skarvel.toml
    end
end

# The names of the [[target]] tables of the configuration file in effect.
function __skarvel_targets
    set -l tokens (commandline -opc)
    set -l config
    set -l n (count $tokens)
    for i in (seq 2 $n)
        switch $tokens[$i]
            case -c --config
                test $i -lt $n; and set config $tokens[(math $i + 1)]
            case '--config=*'
                set config (string replace -- --config= '' $tokens[$i])
            case '-c?*'
                set config (string sub -s 3 -- $tokens[$i])
        end
    end
    if set -q config[1]
        set config (string replace -r -- '^~(?=/|$)' $HOME $config)
    else
        set config (__skarvel_default_config)
    end
    test -r "$config"; or return 0
    awk '
      /^[ \t]*\[/ { in_target = ($0 ~ /^[ \t]*\[\[[ \t]*target[ \t]*\]\]/); next }
      in_target && /^[ \t]*name[ \t]*=/ {
        value = $0
        sub(/^[^=]*=[ \t]*/, "", value)
        quote = substr(value, 1, 1)
        if (quote != "\"" && quote != "\047") next
        value = substr(value, 2)
        end = index(value, quote)
        if (end > 0) print substr(value, 1, end - 1)
      }' $config 2>/dev/null
end

# The values an option's help lists after its last ":" or "—". $argv[1]: the option; the
# rest: the command whose help lists it.
function __skarvel_help_values
    set -l program (commandline -opc)[1]
    set program (string replace -r -- '^~(?=/)' $HOME $program)
    $program $argv[2..-1] --help 2>/dev/null | awk -v option=$argv[1] '
      take { text = $0; found = 1; exit }
      {
        line = $0
        sub(/^ +/, "", line)
        split(line, parts, /  +/)
        if (parts[1] ~ ("(^|,)" option "([ =,]|$)")) {
          text = substr(line, length(parts[1]) + 1)
          if (text ~ /[^ ]/) { found = 1; exit }
          take = 1
        }
      }
      END {
        if (!found) exit
        sub(/.*(:|—)/, "", text)
        gsub(/\([^)]*\)/, "", text)
        gsub(/,/, " ", text)
        n = split(text, words, /[ \t]+/)
        for (i = 1; i <= n; i++)
          if (words[i] ~ /^[a-z][a-z0-9_-]*$/ && words[i] != "or") print words[i]
      }'
end

complete -c skarvel -f

# Commands.
complete -c skarvel -n '__skarvel_at ""' -a init -d 'Write an example config to start from'
complete -c skarvel -n '__skarvel_at ""' -a recommend -d 'Suggest what to back up on this machine'
complete -c skarvel -n '__skarvel_at ""' -a verify -d 'Test the connection, key, sources and destination'
complete -c skarvel -n '__skarvel_at ""' -a run -d 'Back up all targets, one, or an ad-hoc target'
complete -c skarvel -n '__skarvel_at ""' -a list -d 'List the snapshots of every target, or one'
complete -c skarvel -n '__skarvel_at ""' -a log -d 'Show the history of backups and prunes'
complete -c skarvel -n '__skarvel_at ""' -a check -d 'Compare a snapshot with the sources by checksum'
complete -c skarvel -n '__skarvel_at ""' -a restore -d 'Copy a snapshot, or paths inside it, back'
complete -c skarvel -n '__skarvel_at ""' -a prune -d 'Delete old snapshots by the retention policy'
complete -c skarvel -n '__skarvel_at ""' -a ls -d 'List the files and folders inside a snapshot'
complete -c skarvel -n '__skarvel_at ""' -a find -d 'Find the paths that match a pattern in every snapshot'
complete -c skarvel -n '__skarvel_at ""' -a diff -d 'Show what changed between two snapshots'
complete -c skarvel -n '__skarvel_at ""' -a stats -d 'Show the size and own space of each snapshot'
complete -c skarvel -n '__skarvel_at ""' -a mount -d 'Show all snapshots read-only under a folder'
complete -c skarvel -n '__skarvel_at ""' -a secrets -d 'Manage where target secrets are kept'
complete -c skarvel -n '__skarvel_at ""' -a help -d 'Print the help of a command'
complete -c skarvel -n '__skarvel_at secrets' -a check -d 'Check that every secret can be read now'
complete -c skarvel -n '__skarvel_at secrets' -a set -d 'Store a secret in the keyring'
complete -c skarvel -n '__skarvel_at secrets' -a migrate -d 'Move plaintext secrets into the keyring'
complete -c skarvel -n '__skarvel_at secrets' -a help -d 'Print the help of a subcommand'
complete -c skarvel -n '__skarvel_at help' -a 'init recommend verify run list log check restore prune ls find diff stats mount secrets help'

# Options of every level.
complete -c skarvel -s h -l help -d 'Print help'
complete -c skarvel -n 'not __skarvel_at help; and not __skarvel_at "secrets help"' \
    -s c -l config -r -F -d 'Path to the config file'
complete -c skarvel -n 'not __skarvel_at help; and not __skarvel_at "secrets help"' \
    -s q -l quiet -d 'Print only warnings and errors'
complete -c skarvel -n '__skarvel_at ""' -s V -l version -d 'Print version'

# -t/--target, with the names of the configuration file.
for level in verify run list log check prune restore ls find diff stats mount 'secrets check' 'secrets set' 'secrets migrate'
    complete -c skarvel -n "__skarvel_at '$level'" -s t -l target -x -a '(__skarvel_targets)' \
        -d Target
end
for level in run prune 'secrets migrate' restore
    complete -c skarvel -n "__skarvel_at '$level'" -l dry-run -d 'Show what would be done, change nothing'
end

complete -c skarvel -n '__skarvel_at init' -l force -d 'Overwrite the file if it exists'
complete -c skarvel -n '__skarvel_at recommend' -l name -x -d 'Name for the suggested target'
complete -c skarvel -n '__skarvel_at recommend' -l write -d 'Append the target to the config'

complete -c skarvel -n '__skarvel_at verify' -l probe \
    -d 'Also test hard links, ACLs, xattrs and server-side copies'

complete -c skarvel -n '__skarvel_at list' -l json -d 'Print a JSON array, for scripts'

complete -c skarvel -n '__skarvel_at log' -s n -x -d 'Only the newest N entries'
complete -c skarvel -n '__skarvel_at log' -l json -d 'Print a JSON array, for scripts'

complete -c skarvel -n '__skarvel_at check' -s s -l snapshot -x -d 'Snapshot to compare'

complete -c skarvel -n '__skarvel_at restore' -s s -l snapshot -x -d 'Snapshot to restore'
complete -c skarvel -n '__skarvel_at restore' -l path -x -d 'File or folder inside the snapshot'
complete -c skarvel -n '__skarvel_at restore' -l to -x -a '(__fish_complete_directories)' \
    -d 'Folder to restore into'
complete -c skarvel -n '__skarvel_at restore' -l force -d 'Restore into a folder that is not empty'

complete -c skarvel -n '__skarvel_at ls' -s s -l snapshot -x -d 'Snapshot to look in'
complete -c skarvel -n '__skarvel_at ls' -s R -l recursive -d 'List everything below the path'
complete -c skarvel -n '__skarvel_at ls' -s l -l long -d 'Show mode, size and modification time'
complete -c skarvel -n '__skarvel_at find' -s s -l snapshot -x -d 'Search only this snapshot'
complete -c skarvel -n '__skarvel_at mount' -x -a '(__fish_complete_directories)' \
    -d 'Folder to mount on'

for level in run restore
    complete -c skarvel -n "__skarvel_at '$level'" -l progress -d "Show the transfer's progress on a terminal"
end

# The ad-hoc target of run.
complete -c skarvel -n '__skarvel_at run' -l host -x -a '(__fish_print_hostnames)' \
    -d 'Ad-hoc: destination host or rclone remote'
complete -c skarvel -n '__skarvel_at run' -l backend -x -a '(__skarvel_help_values --backend run)' \
    -d 'Ad-hoc: backend'
complete -c skarvel -n '__skarvel_at run' -l port -x -d 'Ad-hoc: SSH/FTP port'
complete -c skarvel -n '__skarvel_at run' -l user -x -a '(__fish_complete_users)' -d 'Ad-hoc: user name'
complete -c skarvel -n '__skarvel_at run' -l key -r -F -d 'Ad-hoc: SSH private key'
complete -c skarvel -n '__skarvel_at run' -l password -x -d 'Ad-hoc: password (prefer SKARVEL_PASSWORD)'
complete -c skarvel -n '__skarvel_at run' -l dest -x -a '(__fish_complete_directories)' \
    -d 'Ad-hoc: destination root'
complete -c skarvel -n '__skarvel_at run' -l source -r -F -d 'Ad-hoc: file or folder to back up'
complete -c skarvel -n '__skarvel_at run' -l name -x -d 'Ad-hoc: snapshot folder name under --dest'
complete -c skarvel -n '__skarvel_at run' -l exclude -x -d 'Ad-hoc: exclude pattern'
complete -c skarvel -n '__skarvel_at run' -l bwlimit -x -d 'Ad-hoc: bandwidth limit, e.g. 2M'
complete -c skarvel -n '__skarvel_at run' -l strict-host-key -d 'Ad-hoc: require a known host key'
complete -c skarvel -n '__skarvel_at run' -l crypt-password -x \
    -d 'Ad-hoc: encryption passphrase (prefer SKARVEL_CRYPT_PASSWORD)'
complete -c skarvel -n '__skarvel_at run' -l crypt-salt -x -d 'Ad-hoc: encryption salt'

complete -c skarvel -n '__skarvel_at "secrets set"' -l field -x \
    -a '(__skarvel_help_values --field secrets set)' -d 'Which secret'
complete -c skarvel -n '__skarvel_at "secrets set"' -l stdin -d 'Read the secret from standard input'
