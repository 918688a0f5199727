# bash completion for pyx(1).  tests/tool/check_manpage.py holds the options here
# against `pyx help COMMAND` and the man page.
_pyx() {
    local cur prev cmd opts i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done

    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W 'list test cat extract index help -h --help -V --version' -- "$cur"))
        return
    fi

    case $cmd in
        list) opts='--salvage -v --verbose -h --human-readable --json --help -i --include -x --exclude --name-hex -C --ignore-case -P --password --password-file -O --name-encoding' ;;
        test) opts='--salvage -q --quiet --json -j --jobs --memory-limit -h --help -i --include -x --exclude --name-hex -C --ignore-case -P --password --password-file -O --name-encoding' ;;
        cat) opts='--index --case --memory-limit -h --help -i --include -x --exclude --name-hex -C --ignore-case -P --password --password-file -O --name-encoding' ;;
        index) opts='-o --output -h --help -i --include -x --exclude --name-hex -C --ignore-case -P --password --password-file -O --name-encoding' ;;
        extract) opts='--salvage -d --directory -n --skip-existing -o --overwrite -u --update --freshen --junk-paths --symlinks -q --quiet -j --jobs --memory-limit --case -h --help -i --include -x --exclude --name-hex -C --ignore-case -P --password --password-file -O --name-encoding' ;;
        help) opts='-h --help' ;;
        *) return ;;
    esac

    case $prev in
        -d | --directory)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --index | -o | --output)
            [[ $cmd == extract ]] || { COMPREPLY=($(compgen -f -- "$cur")); return; }
            ;;
        -j | --jobs)
            COMPREPLY=($(compgen -W "1 2 4 8 16 $(nproc 2>/dev/null)" -- "$cur"))
            return
            ;;
        -O | --name-encoding)
            COMPREPLY=($(compgen -W 'CP437 CP850 CP866 CP932 CP936 CP949 CP950 CP1251 CP1252 KOI8-R' -- "$cur"))
            return
            ;;
        --password-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -i | --include | -x | --exclude | --name-hex | -P | --password | --memory-limit)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    if [[ $cmd == help ]]; then
        COMPREPLY=($(compgen -W 'list test cat extract index help' -- "$cur"))
        return
    fi
    # cat and extract take one archive: the words after it name entries,
    # which are not files here, so nothing is offered for them.
    if [[ $cmd == cat || $cmd == extract ]]; then
        local seen=0 after=0 word
        for ((i = i + 1; i < COMP_CWORD; i++)); do
            word=${COMP_WORDS[i]}
            if ((after)); then
                seen=1
            elif [[ $word == -- ]]; then
                after=1
            elif [[ $word == -d || $word == --directory || $word == -j || $word == --jobs ||
                $word == --memory-limit ||
                $word == -i || $word == --include || $word == -x || $word == --exclude ||
                $word == --name-hex ]]; then
                ((i++))
            elif [[ $word != -* ]]; then
                seen=1
            fi
            ((seen)) && return
        done
    fi
    # Archives (and directories on the way to them).
    local IFS=$'\n' extglob=0
    shopt -q extglob && extglob=1
    shopt -s extglob
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.@(zip|ZIP|jar|JAR|apk|whl|epub|docx|xlsx|odt)' -- "$cur"))
    ((extglob)) || shopt -u extglob
    [[ ${#COMPREPLY[@]} -gt 0 ]] && compopt -o filenames 2>/dev/null
}
complete -F _pyx pyx
