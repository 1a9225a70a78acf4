# The UI language as the program chooses it, for the scripts' own messages:
# the first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG that is
# set and not empty; "pt…" Portuguese, "es…" Spanish (any case), else English.
# Sourced; idioma_ui prints pt, es or en.
idioma_ui() {
  local v tag=""
  for v in "${LANGUAGE:-}" "${LC_ALL:-}" "${LC_MESSAGES:-}" "${LANG:-}"; do
    if [ -n "$v" ]; then
      tag="${v%%:*}"
      break
    fi
  done
  case "${tag,,}" in
    pt*) echo pt ;;
    es*) echo es ;;
    *) echo en ;;
  esac
}
