# Sourced by scripts/npm-dir and scripts/install-deps (and through
# scripts/npm-dir by the build): the one rule for where the npm step keeps
# its files, whatever HOME holds.
#
# npm_home: $HOME when it is an absolute path; when HOME is unset, empty or
#   relative (service managers and cron may start programs so), the home
#   directory the user database gives this user.
# npm_base: $STREVALIX_NPM_CACHE when it is set and not empty (a relative
#   one taken from the current directory), else
#   <npm_home>/.cache/strevalix-npm.
# Each prints its answer, or fails without a word when there is none (no
# usable HOME and no home in the user database): the caller says so.

npm_home() {
    if [[ ${HOME:-} == /* ]]; then
        printf '%s\n' "$HOME"
        return 0
    fi
    local home
    home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6) || home=""
    if [[ $home == /* ]]; then
        printf '%s\n' "$home"
        return 0
    fi
    return 1
}

npm_base() {
    if [ -n "${STREVALIX_NPM_CACHE:-}" ]; then
        if [[ $STREVALIX_NPM_CACHE == /* ]]; then
            printf '%s\n' "$STREVALIX_NPM_CACHE"
        else
            printf '%s\n' "$PWD/$STREVALIX_NPM_CACHE"
        fi
        return 0
    fi
    local home
    home=$(npm_home) || return 1
    printf '%s\n' "${home%/}/.cache/strevalix-npm"
}
