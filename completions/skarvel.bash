# bash completion for skarvel                                  -*- shell-script -*-
#
# The commands and options are the program's own: `skarvel __complete WORDS...` tells what the
# words before the cursor reached (see src/cli.cpp). The values of --backend and --field are
# read from the program's own help, and target names from the configuration file in effect
# (-c/--config, else the first of ./skarvel.toml, $SKARVEL_CONFIG and
# $XDG_CONFIG_HOME/skarvel/skarvel.toml, as the program looks for it). Needs nothing from the
# bash-completion package.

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
  # Only a regular file: a FIFO or a device named there would stall or grow the completion.
  [[ -f $1 && -r $1 ]] || return 0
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

# The field $2 of the query's lines of kind $1, one a line.
_skarvel_field() {
  awk -F '\t' -v kind="$1" -v field="$2" '$1 == kind { print $field }' <<<"$3"
}

_skarvel() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local config='' prefix='' i word given=''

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

  # The words before the cursor, each "--option" "=" "value" as the one word it was typed as.
  local -a before=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == = && ${#before[@]} -gt 0 && ${before[-1]} == -* ]]; then
      before[-1]+==
      if ((i + 1 < COMP_CWORD)); then
        ((i++))
        before[-1]+=${COMP_WORDS[i]}
      fi
      continue
    fi
    before+=("$word")
  done

  for ((i = 0; i < ${#before[@]}; i++)); do
    word=${before[i]}
    case $word in
      --config=*) config=${word#--config=} given=1 ;;
      -c?*) config=${word#-c} given=1 ;;
      -c | --config)
        ((i + 1 < ${#before[@]})) && config=${before[i + 1]} given=1
        ((i++))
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
  local query
  query=$("$program" __complete "${before[@]}" 2>/dev/null)
  local level
  level=$(_skarvel_field level 2 "$query")

  # The value of the option before the cursor, by the name of the value it takes.
  local value=''
  if [[ $prev == -* ]]; then
    value=$(awk -F '\t' -v name="$prev" '$1 == "option" && $3 != "" {
      n = split($2, names, ",")
      for (i = 1; i <= n; i++) if (names[i] == name) print $3
    }' <<<"$query")
  fi
  if [[ -n $value ]]; then
    _skarvel_values "$value" "$prev" "$cur" "$config" "$program" "$level"
    if [[ -n $prefix ]]; then
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
    fi
    return 0
  fi

  local words=''
  if [[ $cur == -* ]]; then
    words=$(_skarvel_field option 2 "$query" | tr ',' '\n')
  else
    words=$(_skarvel_field command 2 "$query")
    if [[ -z $words && $(_skarvel_field positional 2 "$query") == DIR ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
    fi
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}

# The values that start with $3 of the option $2, whose value is named $1 in the help, in
# COMPREPLY; $4 is the configuration file, $5 the program and $6 the command.
_skarvel_values() {
  local value=$1 option=$2 cur=$3 config=$4 program=$5 level=$6
  case $value in
    CONFIG | KEY | SOURCES)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    TARGET)
      _skarvel_add "$cur" "$(_skarvel_targets "$config")"
      ;;
    BACKEND | FIELD)
      # shellcheck disable=SC2086
      _skarvel_add "$cur" "$(_skarvel_help_values "$program" "$option" $level)"
      ;;
    DIR | DEST)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
  esac
}

complete -F _skarvel skarvel
