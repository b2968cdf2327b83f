<?php
// DEVELOPMENT STAND-IN for the POS web application: shared set-up of artisan and index.php.
// Settings come from the environment the shell gives every PHP process; a setting missing there
// is read from the application's .env (APP_ENV_FILE, else the .env beside this application).

declare(strict_types=1);

function standin_dotenv(): array
{
    static $values = null;
    if ($values !== null) {
        return $values;
    }
    $values = [];
    $file = getenv('APP_ENV_FILE') ?: dirname(__DIR__) . '/.env';
    if (!is_readable($file)) {
        return $values;
    }
    foreach (file($file, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        $line = rtrim($line, "\r");
        if ($line === '' || $line[0] === '#' || !str_contains($line, '=')) {
            continue;
        }
        [$key, $value] = explode('=', $line, 2);
        $values[trim($key)] = trim($value);
    }
    return $values;
}

function standin_setting(string $name, string $default = ''): string
{
    $value = getenv($name);
    if ($value !== false) {
        return $value;
    }
    return standin_dotenv()[$name] ?? $default;
}

// A PDO connection to the database that the DB_* settings name; throws PDOException.
function standin_database(): PDO
{
    if (standin_setting('DB_CONNECTION', 'pgsql') !== 'pgsql') {
        throw new RuntimeException('the stand-in speaks only DB_CONNECTION=pgsql');
    }
    $port = standin_setting('DB_PORT', '5432');
    if (preg_match('/^[0-9]{1,5}$/', $port) !== 1) {
        throw new RuntimeException('DB_PORT is not a port number');
    }
    foreach (['DB_HOST', 'DB_DATABASE'] as $name) {
        if (preg_match('/[;\s]/', standin_setting($name)) === 1) {
            throw new RuntimeException("$name holds a character that a connection string cannot carry");
        }
    }
    $dsn = sprintf(
        'pgsql:host=%s;port=%s;dbname=%s;connect_timeout=3',
        standin_setting('DB_HOST', '127.0.0.1'),
        $port,
        standin_setting('DB_DATABASE', 'pos_local')
    );
    return new PDO($dsn, standin_setting('DB_USERNAME', 'pos_local'), standin_setting('DB_PASSWORD'), [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
    ]);
}

// The schema, one migration a step, applied in this order and each only once.
const STANDIN_MIGRATIONS = [
    '2024_01_01_000000_create_sales_table' => <<<'SQL'
        CREATE TABLE sales (
            id bigserial PRIMARY KEY,
            total_cents bigint NOT NULL,
            created_at timestamptz NOT NULL DEFAULT now()
        )
        SQL,
    '2024_01_01_000001_create_sync_outbox_table' => <<<'SQL'
        CREATE TABLE sync_outbox (
            id bigserial PRIMARY KEY,
            event_type text NOT NULL,
            payload jsonb NOT NULL DEFAULT '{}'::jsonb,
            created_at timestamptz NOT NULL DEFAULT now(),
            sent_at timestamptz NULL
        )
        SQL,
];
