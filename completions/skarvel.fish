# fish completion for skarvel. The commands and options are the program's own: `skarvel
# __complete WORDS...` tells what the words before the cursor reached (see src/cli.cpp). The
# values of --backend and --field are read from the program's own help, and target names from
# the configuration file in effect (-c/--config, else the first of ./skarvel.toml,
# $SKARVEL_CONFIG and $XDG_CONFIG_HOME/skarvel/skarvel.toml, as the program looks for it).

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
    # Only a regular file: a FIFO or a device named there would stall or grow the completion.
    test -f "$config" -a -r "$config"; or return 0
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

# The program being completed, with a leading "~/" as the shell would expand it.
function __skarvel_program
    string replace -r -- '^~(?=/)' $HOME (commandline -opc)[1]
end

# The values of the option $argv[2], whose value the help names $argv[1], that can complete
# $argv[3]; the rest is the command the line is at.
function __skarvel_values
    set -l current $argv[3]
    switch $argv[1]
        case CONFIG KEY SOURCES
            __fish_complete_path $current
        case DIR DEST
            __fish_complete_directories $current
        case TARGET
            __skarvel_targets
        case BACKEND FIELD
            __skarvel_help_values $argv[2] $argv[4..-1]
        case HOST
            __fish_print_hostnames
        case USER
            __fish_complete_users
    end
end

# The candidates for the word at the cursor, with their descriptions.
function __skarvel_candidates
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program (__skarvel_program)
    set -l query ($program __complete $tokens[2..-1] 2>/dev/null)
    set -l level (string replace -rf -- '^level\t' '' $query)
    set -l prev $tokens[-1]
    set -l prefix ''
    if string match -qr -- '^--[^=]+=' $current
        set prev (string replace -r -- '=.*' '' $current)
        set prefix $prev=
        set current (string replace -r -- '^[^=]*=' '' $current)
    end
    if test (count $tokens) -gt 1; or test -n "$prefix"
        for line in (string match -r -- '^option\t.*' $query)
            set -l fields (string split \t -- $line)
            if test -n "$fields[3]"; and contains -- $prev (string split , -- $fields[2])
                for value in (__skarvel_values $fields[3] $prev $current (string split ' ' -- $level))
                    echo $prefix$value
                end
                return
            end
        end
    end
    if string match -q -- '-*' $current
        for line in (string match -r -- '^option\t.*' $query)
            set -l fields (string split \t -- $line)
            for name in (string split , -- $fields[2])
                printf '%s\t%s\n' $name $fields[4]
            end
        end
        return
    end
    set -l commands (string match -r -- '^command\t.*' $query)
    for line in $commands
        set -l fields (string split \t -- $line)
        printf '%s\t%s\n' $fields[2] $fields[3]
    end
    if not set -q commands[1]; and string match -qr -- '^positional\tDIR\t' $query
        __fish_complete_directories $current
    end
end

complete -c skarvel -f -a '(__skarvel_candidates)'
