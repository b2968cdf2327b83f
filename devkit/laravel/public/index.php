<?php
// DEVELOPMENT STAND-IN for the POS web application's front controller. It answers the two
// endpoints the shell calls and serves a small POS page that calls the shell's commands.

declare(strict_types=1);

require dirname(__DIR__) . '/bootstrap/standin.php';

function json_answer(int $status, array $body): void
{
    http_response_code($status);
    header('Content-Type: application/json');
    header('Cache-Control: no-store');
    echo json_encode($body, JSON_UNESCAPED_SLASHES);
}

$path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH) ?: '/';
$method = $_SERVER['REQUEST_METHOD'] ?? 'GET';

if ($method !== 'GET' && $method !== 'HEAD') {
    json_answer(405, ['message' => 'Method not allowed']);
    return;
}

switch ($path) {
    case '/api/health':
        try {
            standin_database()->query('SELECT 1')->fetchColumn();
            json_answer(200, ['ok' => true, 'status' => 'ready']);
        } catch (Throwable $e) {
            error_log('health: database not answering: ' . $e->getMessage());
            json_answer(503, ['ok' => false, 'status' => 'database_unavailable']);
        }
        return;

    case '/api/runtime/connectivity':
        try {
            $pending = (int) standin_database()
                ->query('SELECT count(*) FROM sync_outbox WHERE sent_at IS NULL')
                ->fetchColumn();
            json_answer(200, ['data' => ['pending_outbox_count' => $pending]]);
        } catch (Throwable $e) {
            error_log('connectivity: ' . $e->getMessage());
            json_answer(503, ['message' => 'Local database unavailable']);
        }
        return;

    case '/':
    case '/index.php':
        header('Content-Type: text/html; charset=utf-8');
        readfile(__DIR__ . '/pos.html');
        return;

    default:
        json_answer(404, ['message' => 'Not found']);
        return;
}
