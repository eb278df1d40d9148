# bash completion for skarvel                                  -*- shell-script -*-
#
# Commands, secrets subcommands and options are listed here; the values of --backend and
# --field are read from the program's own help, and target names from the configuration file
# in effect (-c/--config, else the first of ./skarvel.toml, $SKARVEL_CONFIG and
# $XDG_CONFIG_HOME/skarvel/skarvel.toml, as the program looks for it). Needs nothing from the
# bash-completion package.

_skarvel_commands='init recommend verify run list log check restore prune ls find diff stats mount secrets help'
_skarvel_secrets_commands='check set migrate help'

# The options of a command ("" for the program itself, "secrets set" for a subcommand).
_skarvel_options() {
  local common='-h --help -c --config -q --quiet'
  case $1 in
    '') echo "-V --version $common" ;;
    init) echo "$common --force" ;;
    recommend) echo "$common --name --write" ;;
    verify) echo "$common -t --target --probe" ;;
    'secrets check') echo "$common -t --target" ;;
    list) echo "$common -t --target --json" ;;
    log) echo "$common -t --target -n --json" ;;
    run)
      echo "$common -t --target --dry-run --progress --host --backend --port --user --key --password" \
        "--dest --source --name --exclude --bwlimit --strict-host-key --crypt-password" \
        "--crypt-salt"
      ;;
    check) echo "$common -t --target -s --snapshot" ;;
    prune | 'secrets migrate') echo "$common -t --target --dry-run" ;;
    restore) echo "$common -t --target -s --snapshot --path --to --dry-run --force --progress" ;;
    ls) echo "$common -t --target -s --snapshot -R --recursive -l --long" ;;
    find) echo "$common -t --target -s --snapshot" ;;
    diff | stats | mount) echo "$common -t --target" ;;
    secrets) echo "$common" ;;
    'secrets set') echo "$common -t --target --field --stdin" ;;
    help | 'secrets help') echo '-h --help' ;;
  esac
}

# Options that take a value, at any level: their value is not a command name.
_skarvel_takes_value() {
  case $1 in
    -c | --config | -t | --target | -s | --snapshot | -n | --name | --host | --backend | \
      --port | --user | --key | --password | --dest | --source | --exclude | --bwlimit | \
      --crypt-password | --crypt-salt | --path | --to | --field)
      return 0
      ;;
  esac
  return 1
}

# The configuration file the program uses without -c: ./skarvel.toml when there is one, else
# the file $SKARVEL_CONFIG names, else skarvel/skarvel.toml in $XDG_CONFIG_HOME (when it is an
# absolute path) or ~/.config.
_skarvel_default_config() {
  if [[ -e skarvel.toml || -L skarvel.toml ]]; then
    echo skarvel.toml
  elif [[ -n ${SKARVEL_CONFIG-} ]]; then
    echo "$SKARVEL_CONFIG"
  elif [[ ${XDG_CONFIG_HOME-} == /* ]]; then
    echo "$XDG_CONFIG_HOME/skarvel/skarvel.toml"
  elif [[ -n ${HOME-} ]]; then
    echo "$HOME/.config/skarvel/skarvel.toml"
  fi
}

# The names of the [[target]] tables of a configuration file, one a line.
_skarvel_targets() {
  [[ -r $1 ]] || return 0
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
    }' "$1" 2>/dev/null
}

# The values an option's help lists after its last ":" or "—", e.g. "Which secret: password,
# crypt_password or crypt_salt". $1 is the program, $2 the option, the rest the command.
_skarvel_help_values() {
  local program=$1 option=$2
  shift 2
  "$program" "$@" --help 2>/dev/null | awk -v option="$option" '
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
}

# Adds the words of the list $2 (one a line) that start with $1 to COMPREPLY, quoted.
_skarvel_add() {
  local word
  while IFS= read -r word; do
    [[ -n $word && $word == "$1"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
  done <<<"$2"
}

_skarvel() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local config='' command='' sub='' prefix='' i word given=''

  # With "=" in COMP_WORDBREAKS, "--field=pa" arrives as "--field" "=" "pa".
  if [[ $cur == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    cur=''
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    prefix=$prev=
    cur=${cur#*=}
  fi

  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --config=*) config=${word#--config=} given=1 ;;
      -c?*) config=${word#-c} given=1 ;;
      -c | --config)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
          ((i++))
        fi
        ((i + 1 < COMP_CWORD)) && config=${COMP_WORDS[i + 1]} given=1
        ((i++))
        ;;
      -*)
        if _skarvel_takes_value "$word"; then
          [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
          ((i++))
        fi
        ;;
      =) ;;
      *)
        if [[ -z $command ]]; then
          command=$word
        elif [[ ($command == secrets || $command == help) && -z $sub ]]; then
          sub=$word
        fi
        ;;
    esac
  done
  # The configuration path as the shell would expand a leading "~".
  # shellcheck disable=SC2088
  [[ $config == '~' || $config == '~/'* ]] && config=$HOME${config#\~}
  [[ -z $given ]] && config=$(_skarvel_default_config)

  local program=${COMP_WORDS[0]}
  # shellcheck disable=SC2088
  [[ $program == '~/'* ]] && program=$HOME${program#\~}
  local level=$command
  [[ $command == secrets && -n $sub ]] && level="secrets $sub"

  _skarvel_values "$prev" "$cur" "$config" "$program"
  local handled=$?
  if [[ -n $prefix ]]; then
    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  fi
  ((handled == 0)) && return 0

  # The folder `mount` shows the snapshots in.
  if [[ $cur != -* && $command == mount ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return 0
  fi

  local words=''
  if [[ $cur == -* ]]; then
    words=$(_skarvel_options "$level")
  elif [[ -z $command || ($command == help && -z $sub) ]]; then
    words=$_skarvel_commands
  elif [[ ($command == secrets || $command == help) && (-z $sub || $sub == secrets) ]] ||
    [[ $command == secrets && $sub == help ]]; then
    words=$_skarvel_secrets_commands
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}

# The values of the option $1 that start with $2, in COMPREPLY; $3 is the configuration file
# and $4 the program. Fails when $1 takes no value, so that the caller goes on.
_skarvel_values() {
  local prev=$1 cur=$2 config=$3 program=$4
  case $prev in
    -c | --config)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    -t | --target)
      _skarvel_add "$cur" "$(_skarvel_targets "$config")"
      return 0
      ;;
    --backend)
      _skarvel_add "$cur" "$(_skarvel_help_values "$program" --backend run)"
      return 0
      ;;
    --field)
      _skarvel_add "$cur" "$(_skarvel_help_values "$program" --field secrets set)"
      return 0
      ;;
    --source | --key)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --to | --dest)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
  esac
  _skarvel_takes_value "$prev"
}

complete -F _skarvel skarvel
