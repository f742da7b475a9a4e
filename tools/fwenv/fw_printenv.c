/* Stand-in for the boot loader's environment tool, for development machines
 * that have no boot loader. The variables live in a text file, one
 * "name=value" line each, named by the environment variable FW_ENV_FILE.
 *
 *   fw_printenv [NAME...]     prints every variable, or the ones named
 *                             ("name=value"); exit 1 when one is missing
 *   fw_setenv NAME [VALUE...] (the same program under that name) sets NAME
 *                             to the VALUEs joined by blanks, or removes it
 *                             without a VALUE
 *
 * The file is replaced whole (a temporary file and a rename), so a reader
 * never sees half of a change. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct var {
  char *name;
  char *value;
};

struct env {
  struct var *vars;
  size_t count;
};

static void die(const char *what) {
  fprintf(stderr, "%s: %s\n", what, strerror(errno));
  exit(1);
}

static void add(struct env *env, char *name, char *value) {
  struct var *grown = realloc(env->vars, (env->count + 1) * sizeof(*grown));
  if (grown == NULL) die("realloc");
  env->vars = grown;
  env->vars[env->count].name = name;
  env->vars[env->count].value = value;
  env->count++;
}

/* A missing file is an empty environment. */
static void load(const char *path, struct env *env) {
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    if (errno == ENOENT) return;
    die(path);
  }
  char *line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[n - 1] == '\n') line[--n] = '\0';
    char *eq = strchr(line, '=');
    if (eq == NULL) continue;
    *eq = '\0';
    char *name = strdup(line), *value = strdup(eq + 1);
    if (name == NULL || value == NULL) die("strdup");
    add(env, name, value);
  }
  free(line);
  fclose(f);
}

static void save(const char *path, const struct env *env) {
  char temp[4096];
  if (snprintf(temp, sizeof(temp), "%s.%ld.tmp", path, (long)getpid()) >= (int)sizeof(temp)) {
    fprintf(stderr, "%s: name too long\n", path);
    exit(1);
  }
  FILE *f = fopen(temp, "wx");
  if (f == NULL) die(temp);
  for (size_t i = 0; i < env->count; i++)
    if (env->vars[i].name != NULL) fprintf(f, "%s=%s\n", env->vars[i].name, env->vars[i].value);
  if (fflush(f) != 0 || fsync(fileno(f)) != 0 || fclose(f) != 0) {
    unlink(temp);
    die(temp);
  }
  if (rename(temp, path) != 0) {
    unlink(temp);
    die(path);
  }
}

static struct var *find(struct env *env, const char *name) {
  for (size_t i = 0; i < env->count; i++)
    if (env->vars[i].name != NULL && strcmp(env->vars[i].name, name) == 0) return &env->vars[i];
  return NULL;
}

static int set_mode(const char *path, struct env *env, int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '\0' || strchr(argv[1], '=') != NULL ||
      strchr(argv[1], '\n') != NULL) {
    fprintf(stderr, "usage: fw_setenv NAME [VALUE...]\n");
    return 1;
  }
  size_t len = 0;
  for (int i = 2; i < argc; i++) len += strlen(argv[i]) + 1;
  char *value = calloc(1, len + 1);
  if (value == NULL) die("calloc");
  for (int i = 2; i < argc; i++) {
    if (strchr(argv[i], '\n') != NULL) {
      fprintf(stderr, "fw_setenv: a value may not hold a line feed\n");
      free(value);
      return 1;
    }
    if (i > 2) strcat(value, " ");
    strcat(value, argv[i]);
  }
  struct var *v = find(env, argv[1]);
  if (argc == 2) {
    free(value);
    if (v != NULL) {
      free(v->name);
      free(v->value);
      v->name = NULL;
      v->value = NULL;
    }
  } else if (v != NULL) {
    free(v->value);
    v->value = value;
  } else {
    char *name = strdup(argv[1]);
    if (name == NULL) die("strdup");
    add(env, name, value);
  }
  save(path, env);
  return 0;
}

int main(int argc, char **argv) {
  const char *path = getenv("FW_ENV_FILE");
  if (path == NULL || path[0] == '\0') {
    fprintf(stderr, "FW_ENV_FILE names no environment file\n");
    return 1;
  }
  /* Kept for the whole run: the process ends soon after. */
  static struct env env = {NULL, 0};
  load(path, &env);
  const char *self = strrchr(argv[0], '/');
  self = self != NULL ? self + 1 : argv[0];
  if (strcmp(self, "fw_setenv") == 0) return set_mode(path, &env, argc, argv);
  int rc = 0;
  if (argc < 2) {
    for (size_t i = 0; i < env.count; i++) printf("%s=%s\n", env.vars[i].name, env.vars[i].value);
  }
  for (int i = 1; i < argc; i++) {
    struct var *v = find(&env, argv[i]);
    if (v == NULL) {
      fprintf(stderr, "## Error: \"%s\" not defined\n", argv[i]);
      rc = 1;
      continue;
    }
    printf("%s=%s\n", v->name, v->value);
  }
  if (fflush(stdout) != 0) rc = 1;
  return rc;
}
